/*
 * Stops a guest machine by escalating from the guest agent's power-off to the virtual power
 * button, then takes one last look at whether the machine is down. Each step runs only when the
 * one before it failed, and the first success ends the sequence. A small adapter owns a platform
 * guest handle and forwards to it, so the sequence itself depends only on the abstract stopper.
 */
#include "agent/host/machine/guest_stop.h"

#include <utility>
#include <vector>

namespace pelmor::host {
namespace {

class PlatformStopper final : public GuestStopper {
 public:
  explicit PlatformStopper(platform::Guest guest) : guest_(std::move(guest)) {}
  base::Status Shutdown(const base::Context& ctx, base::Duration grace) override {
    return guest_.Shutdown(ctx, grace);
  }
  base::Status WaitStopped(const base::Context& ctx, base::Duration grace) override {
    return guest_.WaitStopped(ctx, grace);
  }

 private:
  platform::Guest guest_;
};

}  // namespace

std::unique_ptr<GuestStopper> guestStopperOf(const platform::Guest& guest) {
  return std::make_unique<PlatformStopper>(guest);
}

base::Status stopCleanly(const base::Context& ctx, GuestStopper& guest, guestagent::Client* client,
                         const base::Logf& logf, base::Duration grace, base::Duration reap) {
  // Stands as the first failure when there is no client, so the joined error still explains why
  // the agent was not used.
  base::Error first("no control channel to ask over");
  if (client != nullptr) {
    base::Status asked = client->PowerOff(ctx);
    // An accepted request is not yet a stop, so a guest still up after `grace` also falls through
    // to the button.
    if (asked) asked = guest.WaitStopped(ctx, grace);
    if (asked) return {};
    first = asked.error();
  }
  logf("guest-stop: guest agent did not stop the machine ({}); trying the power button", first);
  base::Status button = guest.Shutdown(ctx, grace);
  if (button) return {};
  // The power-off may have landed while its reply was lost with the channel.
  if (guest.WaitStopped(ctx, reap)) {
    logf("guest-stop: the guest was already down \u2014 the request landed, its reply did not");
    return {};
  }
  return base::Join(std::vector<base::Error>{first, button.error()});
}

}  // namespace pelmor::host
