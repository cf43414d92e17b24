// What the machine can tell about its own power history. The restart gate asks whether the
// machine has started cold since the install built its bridge; the sleep readings join later.
#pragma once

#include <memory>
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
};

// On Linux the kernel's boot time, "btime" in /proc/stat (`stat_path` in tests): it stays across
// a suspend or a hibernation, so only a real boot moves it.
class ProcStatPowerReadings final : public PowerReadings {
 public:
  explicit ProcStatPowerReadings(std::string stat_path = "/proc/stat")
      : stat_path_(std::move(stat_path)) {}
  base::Result<bool> ColdBootSince(base::Time t) override;

 private:
  std::string stat_path_;
};

// This machine's readings.
std::unique_ptr<PowerReadings> ThisMachinePowerReadings();

}  // namespace pelmor::host
