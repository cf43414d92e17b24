/*
 * Checks RealClock against std::chrono directly, then its Sleep with a live, a cancelled and an
 * already ended context.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace pelmor::base {
namespace {

using namespace std::chrono_literals;

TEST(RealClockTest, ReadsTheSystemClocks) {
  Clock& clock = RealClock();
  EXPECT_EQ(&clock, &RealClock());
  auto wall = std::chrono::system_clock::now();
  // A loose bound, since the wall clock can be adjusted between the two readings.
  EXPECT_LT(std::chrono::abs(clock.Now() - wall), 10s);
  auto steady = std::chrono::steady_clock::now();
  EXPECT_GE(clock.SteadyNow(), steady);
}

TEST(RealClockTest, SleepSleepsUnlessTheContextEnds) {
  Clock& clock = RealClock();
  auto start = clock.SteadyNow();
  EXPECT_TRUE(clock.Sleep(Context::Background(), 20ms));
  EXPECT_GE(clock.SteadyNow() - start, 20ms);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  start = clock.SteadyNow();
  // The one-hour sleep can end early only through canceller, after about 20 ms; the 30s bound
  // leaves room for a slow machine.
  EXPECT_FALSE(clock.Sleep(ctx, 1h));
  EXPECT_LT(clock.SteadyNow() - start, 30s);
  EXPECT_FALSE(clock.Sleep(ctx, 0s));  // an ended context refuses even an empty sleep
}

}  // namespace
}  // namespace pelmor::base
