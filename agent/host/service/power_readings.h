// What the machine can tell about its own power history. The restart gate asks whether the
// machine has started cold since the install built its bridge; the sleep alerter asks when the
// machine last slept, what closing its lid does and whether a "sleep" was really a shutdown.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace pelmor::host {

class PowerReadings {
 public:
  virtual ~PowerReadings() = default;
  // Whether the machine booted cold at or after `t`. A resume from sleep or hibernation (and a
  // Windows fast start-up, which is one) is no cold boot. An error when the boot record cannot
  // be read.
  virtual base::Result<bool> ColdBootSince(base::Time t) = 0;

  // The last sleep of this boot: when it began and when the machine woke. Both zero when it has
  // not slept (as far as the readings tell); none when it cannot be read.
  struct Sleep {
    base::Time slept{};
    base::Time woke{};
  };
  virtual std::optional<Sleep> LastSleep() = 0;
  // What closing the lid does on mains power: "sleeps", "stays", or "" when it cannot be told
  // (or the machine has no lid).
  virtual std::string LidAction() = 0;
  // Whether the machine was shut down (and started again by fast start-up) rather than put to
  // sleep since `since`; none where the platform has no fast start-up to ask about.
  virtual std::optional<bool> FastStartup(base::Time since) = 0;
};

// The three clocks a suspend tells apart: the wall clock, the boot clock (which counts the time
// suspended) and the monotonic clock (which does not).
struct SuspendClocks {
  base::Time wall{};
  base::Duration boot{};
  base::Duration monotonic{};
};
// This machine's clocks, read together.
SuspendClocks ReadSuspendClocks();

// On Linux the kernel's boot time, "btime" in /proc/stat (`stat_path` in tests): it stays across
// a suspend or a hibernation, so only a real boot moves it.
class ProcStatPowerReadings final : public PowerReadings {
 public:
  explicit ProcStatPowerReadings(std::string stat_path = "/proc/stat",
                                 std::function<SuspendClocks()> clocks = ReadSuspendClocks)
      : stat_path_(std::move(stat_path)), clocks_(std::move(clocks)) {}
  base::Result<bool> ColdBootSince(base::Time t) override;
  // The time suspended is the growth of boot − monotonic between two readings; a reading that
  // finds it grown places the wake at its own time and the sleep that long before, and later
  // readings give the same sleep until the next. The first reading only takes the measure.
  std::optional<Sleep> LastSleep() override;
  // Linux has no lid setting of the kind the advice names.
  std::string LidAction() override { return {}; }
  std::optional<bool> FastStartup(base::Time) override { return std::nullopt; }

 private:
  std::string stat_path_;
  std::function<SuspendClocks()> clocks_;
  std::mutex mu_;
  std::optional<base::Duration> suspended_;  // boot − monotonic at the last reading
  Sleep last_;
};

// This machine's readings.
std::unique_ptr<PowerReadings> ThisMachinePowerReadings();

}  // namespace pelmor::host
