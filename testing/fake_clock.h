// A clock for tests whose time moves only when told to, or when someone sleeps on it.
#pragma once

#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"

namespace pelmor::testing {

// Sleep returns at once and moves the time on by the duration asked, so that hours of polling
// run in milliseconds; each sleep asked for is recorded, so that tests can check the intervals.
// Thread-safe.
class FakeClock final : public base::Clock {
 public:
  // 2024-01-01T00:00:00Z; the steady time starts at an arbitrary fixed point.
  static constexpr base::Time kDefaultStart{std::chrono::sys_days{std::chrono::January / 1 / 2024}};

  explicit FakeClock(base::Time start = kDefaultStart);

  base::Time Now() override;
  base::SteadyTime SteadyNow() override;
  // Records `duration`; then, unless `ctx` has ended, moves both clocks on by it (a negative one
  // counts as zero) and returns true.
  bool Sleep(const base::Context& ctx, base::Duration duration) override;

  // Moves both clocks on by `duration`, which must not be negative.
  void Advance(base::Duration duration);
  // Sets the wall clock, as an operator or NTP does; the steady clock does not move.
  void Set(base::Time now);

  // Every sleep asked for, in order, including those a finished context refused.
  std::vector<base::Duration> Sleeps() const;

 private:
  mutable std::mutex mutex_;
  base::Time now_;
  base::SteadyTime steady_now_;
  std::vector<base::Duration> sleeps_;
};

}  // namespace pelmor::testing
