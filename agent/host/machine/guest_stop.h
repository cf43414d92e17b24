// Stopping the guest cleanly: the guest agent powers its machine off, or else the virtual power
// button is pressed, and either way the guest's unit is watched until it has stopped.
#pragma once

#include <memory>

#include "agent/guestagent/client/client.h"
#include "agent/platform/guest.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace pelmor::host {

// The time the guest gets to power itself off (and again after the power button), and the last
// look after a failed power button.
inline constexpr base::Duration kShutdownGrace = std::chrono::seconds(30);
inline constexpr base::Duration kReapGrace = std::chrono::seconds(10);

// What a clean stop needs of a guest machine; the platform's guest handle serves.
class GuestStopper {
 public:
  virtual ~GuestStopper() = default;
  // Presses the power button, then waits like WaitStopped.
  virtual base::Status Shutdown(const base::Context& ctx, base::Duration grace) = 0;
  virtual base::Status WaitStopped(const base::Context& ctx, base::Duration grace) = 0;
};

// The stopper of a platform guest handle (copied).
std::unique_ptr<GuestStopper> guestStopperOf(const platform::Guest& guest);

// Asks the guest agent over `client` (may be null) to power off, then the power button, then a
// last look; fails with both failures joined when the guest is still up.
base::Status stopCleanly(const base::Context& ctx, GuestStopper& guest, guestagent::Client* client,
                         const base::Logf& logf, base::Duration grace = kShutdownGrace,
                         base::Duration reap = kReapGrace);

}  // namespace pelmor::host
