/*
 * Answers the two guest questions in two ways: clientProbe forwards them to one fixed client, and
 * heldProbe loads the currently held probe anew for each call and forwards to that. With none
 * held, a question fails before it reaches a guest.
 */
#include "agent/guest/readiness_probe.h"

#include "agent/guestagent/client/client.h"

namespace pelmor::guest {

base::Result<std::vector<guestagent::hass::Entry>> clientProbe::HassReadiness(
    const base::Context& ctx, int64_t port) {
  return client_.HassReadiness(ctx, port);
}

base::Result<guestagent::mosquitto::Sample> clientProbe::MosquittoProbe(const base::Context& ctx,
                                                                        std::string_view token) {
  return client_.MosquittoProbe(ctx, token);
}

// Both a null variable and a variable holding null give the error, so callers may dereference a
// successful result. The returned shared_ptr is a reference of their own.
base::Result<std::shared_ptr<readinessProbe>> heldProbe::current() const {
  std::shared_ptr<readinessProbe> probe = g_ ? g_->load() : nullptr;
  if (!probe) return base::Fail(base::Error("readiness: no guest client"));
  return probe;
}

base::Result<std::vector<guestagent::hass::Entry>> heldProbe::HassReadiness(
    const base::Context& ctx, int64_t port) {
  base::Result<std::shared_ptr<readinessProbe>> probe = current();
  if (!probe) return base::Fail(probe.error());
  return (*probe)->HassReadiness(ctx, port);
}

base::Result<guestagent::mosquitto::Sample> heldProbe::MosquittoProbe(const base::Context& ctx,
                                                                      std::string_view token) {
  base::Result<std::shared_ptr<readinessProbe>> probe = current();
  if (!probe) return base::Fail(probe.error());
  return (*probe)->MosquittoProbe(ctx, token);
}

}  // namespace pelmor::guest
