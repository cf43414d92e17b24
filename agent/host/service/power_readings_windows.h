// The Windows power readings: the power information call's sleep and wake times, the lid's
// setting in the active power scheme, and the event log's boot-type events read with wevtutil.
// Each Windows call is one function of WindowsPowerCalls, so that a test can feed its answers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agent/host/service/power_readings.h"
#include "base/runner.h"

namespace pelmor::host {

struct WindowsPowerCalls {
  // The power information call for an 8-byte level (14: the interrupt time at the last wake,
  // 15: at the last sleep); none when it fails.
  std::function<std::optional<uint64_t>(int level)> power_information;
  // The interrupt time now, in the same 100 ns steps.
  std::function<uint64_t()> interrupt_time;
  std::function<base::Time()> now;
  // Whether the machine has a lid (the power capabilities); none when they cannot be read.
  std::function<std::optional<bool>()> lid_present;
  // The active scheme's mains value of the lid close action; none when it cannot be read.
  std::function<std::optional<uint32_t>()> lid_close_action;
};

// This machine's calls, each bound on first use.
WindowsPowerCalls ThisMachinePowerCalls();

class WindowsPowerReadings final : public PowerReadings {
 public:
  WindowsPowerReadings(WindowsPowerCalls calls, base::CommandRunner& runner)
      : calls_(std::move(calls)), runner_(runner) {}
  // A boot-type event 27 of the kernel's boot provider at or after `t` that says a cold boot
  // (type 0); "wevtutil: <error>" when the tool fails.
  base::Result<bool> ColdBootSince(base::Time t) override;
  std::optional<Sleep> LastSleep() override;
  std::string LidAction() override;
  // The newest boot-type event at or after `since` says a boot from fast start-up (type 1);
  // false when the tool fails.
  std::optional<bool> FastStartup(base::Time since) override;

 private:
  WindowsPowerCalls calls_;
  base::CommandRunner& runner_;
};

namespace internal {
// The event-log query for the boot-type events at or after `since`.
std::string bootTypeQuery(base::Time since);
}  // namespace internal

}  // namespace pelmor::host
