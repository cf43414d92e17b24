/*
 * Backs Clock with std::chrono's system and steady clocks, and leaves sleeping to the context's
 * WaitFor.
 */
#include "base/clock.h"

#include <chrono>

namespace pelmor::base {

namespace {

class SystemClock final : public Clock {
 public:
  Time Now() override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
  SteadyTime SteadyNow() override { return std::chrono::steady_clock::now(); }
  bool Sleep(const Context& ctx, Duration duration) override { return ctx.WaitFor(duration); }
};

}  // namespace

Clock& RealClock() {
  // Built on the first call, once even if threads race.
  static SystemClock clock;
  return clock;
}

}  // namespace pelmor::base
