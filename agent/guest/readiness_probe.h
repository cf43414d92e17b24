// The two guest questions the app-update assessors ask, and the probe that asks them of
// whichever client the app install holds at the moment.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "agent/guestagent/client/records_integrations.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::guestagent {
class Client;
}

namespace pelmor::guest {

class readinessProbe {
 public:
  virtual ~readinessProbe() = default;
  // Home Assistant's configuration entries, read on `port` (verb app.home-assistant.readiness).
  virtual base::Result<std::vector<guestagent::hass::Entry>> HassReadiness(const base::Context& ctx,
                                                                           int64_t port) = 0;
  // With a token the broker first keeps it as a retained message (verb app.mosquitto.probe).
  virtual base::Result<guestagent::mosquitto::Sample> MosquittoProbe(const base::Context& ctx,
                                                                     std::string_view token) = 0;
};

// The probe over a handshaken client, which must outlive it.
class clientProbe final : public readinessProbe {
 public:
  explicit clientProbe(guestagent::Client& client) : client_(client) {}
  base::Result<std::vector<guestagent::hass::Entry>> HassReadiness(const base::Context& ctx,
                                                                   int64_t port) override;
  base::Result<guestagent::mosquitto::Sample> MosquittoProbe(const base::Context& ctx,
                                                             std::string_view token) override;

 private:
  guestagent::Client& client_;
};

// The variable in which the app install holds its current guest client; it changes when the
// control channel is re-established during the install.
using HeldClient = std::atomic<std::shared_ptr<readinessProbe>>;

// Asks whichever probe `held` holds at each call. The probe is taken out of the variable for the
// call, so no lock is held while the guest answers, and a client replaced meanwhile stays alive
// until the call ends.
class heldProbe final : public readinessProbe {
 public:
  explicit heldProbe(std::shared_ptr<HeldClient> held) : g_(std::move(held)) {}
  base::Result<std::vector<guestagent::hass::Entry>> HassReadiness(const base::Context& ctx,
                                                                   int64_t port) override;
  base::Result<guestagent::mosquitto::Sample> MosquittoProbe(const base::Context& ctx,
                                                             std::string_view token) override;

 private:
  base::Result<std::shared_ptr<readinessProbe>> current() const;
  std::shared_ptr<HeldClient> g_;
};

}  // namespace pelmor::guest
