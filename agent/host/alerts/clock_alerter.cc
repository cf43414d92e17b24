/*
 * Reads the clock's sync state at most once per kClockReadEvery and turns it into one "clock"
 * alert. A run of "no" readings lasting kClockUnsyncedFor opens the alert, and a "yes" resolves it
 * and ends the run. The state lives in next_ and unsynced_, so observe can be called on every tick
 * of the same object.
 */
#include "agent/host/alerts/clock_alerter.h"

#include <fmt/format.h>

#include "agent/host/core/fire_alert.h"

namespace pelmor::host {

std::string_view clockHint() {
#ifdef _WIN32
  return "turn on Settings > Time & language > Date & time > Set the time automatically";
#else
  return "run `timedatectl set-ntp true`";
#endif
}

void clockAlerter::observe(const base::Context& ctx, notify::Notifier* n, const std::string& node,
                           const base::Logf& logf, base::Time now) {
  if (now < next_) return;
  // Set before the reading, so an inconclusive one also waits out the full interval.
  next_ = now + kClockReadEvery;
  const std::string reading = read_ ? read_(ctx) : std::string();
  // An empty reading, also the result without a reader, matches neither branch: a running hour
  // goes on.
  if (reading == "no") {
    // The zero time means no run has begun; later "no" readings keep the first one's time.
    if (unsynced_ == base::Time{}) unsynced_ = now;
    if (now - unsynced_ < kClockUnsyncedFor) return;
    fireAlert(ctx, n, logf,
              {"clock", std::string(notify::kOpen), std::string(notify::kWarning),
               "Pelmor: clock not synchronised",
               fmt::format("machine {} has not synchronised its clock with a time server for over "
                           "an hour. Certificates, alerts and backups are dated by this clock; "
                           "check that the machine can reach the internet, and if synchronisation "
                           "is off, {}.",
                           node, clockHint())});
  } else if (reading == "yes") {
    unsynced_ = {};
    fireAlert(ctx, n, logf,
              {"clock", std::string(notify::kResolved), "", "Pelmor: clock synchronised",
               fmt::format("machine {} is synchronised with a time server again.", node)});
  }
}

}  // namespace pelmor::host
