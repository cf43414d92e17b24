/*
 * Passes each control call straight on to the guest agent's client, with the same context and
 * arguments, and returns its value or error as it came. No timeout, retry or error prefix is added
 * here, so a caller sets its limits through the context.
 */
#include "agent/guest/control.h"

#include "agent/guestagent/client/client.h"

namespace pelmor::guest {

base::Result<std::string> ClientControl::VIP(const base::Context& ctx, std::string_view dev) {
  return client_.VIP(ctx, dev);
}

base::Result<bool> ClientControl::AppHealth(const base::Context& ctx, std::string_view url) {
  return client_.AppHealth(ctx, url);
}

base::Result<guestagent::Cluster> ClientControl::Cluster(const base::Context& ctx,
                                                         std::string_view resource) {
  return client_.Cluster(ctx, resource);
}

base::Status ClientControl::ReactorPause(const base::Context& ctx, std::string_view snippet) {
  return client_.ReactorPause(ctx, snippet);
}

base::Status ClientControl::ReactorResume(const base::Context& ctx, std::string_view snippet) {
  return client_.ReactorResume(ctx, snippet);
}

base::Result<std::string> ClientControl::SystemPath(const base::Context& ctx) {
  return client_.SystemPath(ctx);
}

// Both texts have the same type, so swapping them would still compile: the certificate goes first,
// then the key.
base::Status ClientControl::WriteCert(const base::Context& ctx, std::string_view cert,
                                      std::string_view key) {
  return client_.WriteCert(ctx, cert, key);
}

}  // namespace pelmor::guest
