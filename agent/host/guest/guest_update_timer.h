// The nightly guest OS update of a machine without a controller: one "update-vm" request for
// "stable" on the local request queue each night, at 03:00 wall time plus a random delay. A
// flock without a controller gets none (its machines would reboot together) and is told so.
#pragma once

#include <functional>

#include "agent/host/doors/admin_socket.h"
#include "agent/host/core/config.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "base/tz/location.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

// The random delay's range after 03:00.
inline constexpr base::Duration kGuestUpdateSpread = std::chrono::hours(2);

// The "os-updates" alert: open for a flock without a controller, else resolved.
notify::Alert osUpdatesAlert(const Config& cfg, bool open);

// Runs until `ctx` ends.
void guestUpdateTimer(Config cfg, const base::Context& ctx, LocalRequests& local,
                      notify::Notifier* n, const base::Logf& logf);

namespace internal {

// The next 03:00 in `zone` after `now` (today's when still ahead, else tomorrow's at the same
// wall time), plus `delay`.
base::Time nextGuestUpdateTick(base::Time now, const tz::Location& zone, base::Duration delay);
// The same with a delay drawn uniformly from [0, 2 h) to the nanosecond.
base::Time nextGuestUpdateTick(base::Time now, const tz::Location& zone);
// The zone named by the host's time-zone setting, or the local zone.
tz::Location guestUpdateZone();

}  // namespace internal
}  // namespace pelmor::host
