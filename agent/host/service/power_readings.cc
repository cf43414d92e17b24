/*
 * Works out the power history on Linux: the kernel's recorded boot time tells a cold boot, and the
 * growth of the boot clock over the monotonic clock between two calls reveals a sleep. LastSleep
 * therefore depends on the state its previous call left under the mutex.
 */
#include "agent/host/service/power_readings.h"

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/parse_int.h"
#include "base/read_file.h"
#include "base/strings.h"

namespace pelmor::host {

base::Result<bool> ProcStatPowerReadings::ColdBootSince(base::Time t) {
  base::Result<std::string> stat = base::ReadFile(stat_path_, 1 << 20);
  if (!stat) return base::Fail(base::Wrapf(stat.error(), "the boot time"));
  for (const std::string& line : base::SplitLines(*stat)) {
    std::vector<std::string> fields = base::Fields(line);
    if (fields.size() != 2 || fields[0] != "btime") continue;
    std::optional<uint64_t> seconds = base::ParseUint64(fields[1]);
    // The bound, 8589934588 seconds, still fits in 63 bits when counted in nanoseconds. A value
    // that is larger or does not parse leads to the error below.
    if (!seconds || *seconds > static_cast<uint64_t>(INT32_MAX) * 4) break;
    const base::Time booted{std::chrono::seconds(static_cast<int64_t>(*seconds))};
    return booted >= t;
  }
  return base::Fail(base::Errorf("the boot time: no btime line in {}", stat_path_));
}

std::optional<PowerReadings::Sleep> ProcStatPowerReadings::LastSleep() {
  const SuspendClocks c = clocks_();
  const base::Duration suspended = c.boot - c.monotonic;
  std::lock_guard lock(mu_);
  // Below a second the two clocks only drift apart; no machine suspends and wakes that fast.
  if (suspended_ && suspended - *suspended_ >= std::chrono::seconds(1)) {
    last_.woke = c.wall;
    // With 100 s stored and 3700 s now, a reading at 08:00 gives a sleep from 07:00 to 08:00.
    last_.slept = c.wall - (suspended - *suspended_);
  }
  // Stored after growth of any size, so small drifts do not add up over many calls to a false
  // sleep.
  suspended_ = suspended;
  return last_;
}

}  // namespace pelmor::host
