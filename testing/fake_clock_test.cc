/*
 * Checks that the fake clock moves by exactly what is slept or advanced, without real waiting, and
 * that it records each sleep asked for. The tests compare differences of the steady time, as its
 * starting point is arbitrary, and the last one sleeps from several threads at once.
 */
#include "testing/fake_clock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace pelmor::testing {
namespace {

using namespace std::chrono_literals;
using base::Duration;

TEST(FakeClockTest, SleepMovesBothClocksAtOnceAndIsRecorded) {
  FakeClock clock;
  const base::Time wall = clock.Now();
  const base::SteadyTime steady = clock.SteadyNow();
  EXPECT_EQ(wall, FakeClock::kDefaultStart);

  auto real_start = std::chrono::steady_clock::now();
  EXPECT_TRUE(clock.Sleep(base::Context::Background(), 1h));
  EXPECT_TRUE(clock.Sleep(base::Context::Background(), 30s));
  // Moves neither clock, yet is recorded below as -5s, the value asked for.
  EXPECT_TRUE(clock.Sleep(base::Context::Background(), -5s));  // counts as zero
  // The sleeps add up to over an hour of fake time, so a real wait would break this bound, which
  // still leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 10s);

  EXPECT_EQ(clock.Now() - wall, 1h + 30s);
  EXPECT_EQ(clock.SteadyNow() - steady, 1h + 30s);
  EXPECT_EQ(clock.Sleeps(), (std::vector<Duration>{1h, 30s, -5s}));
}

TEST(FakeClockTest, AnEndedContextRefusesTheSleep) {
  FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  const base::Time wall = clock.Now();
  EXPECT_FALSE(clock.Sleep(ctx, 1s));
  EXPECT_EQ(clock.Now(), wall);
  // A refused sleep is still recorded, though the time stood still.
  EXPECT_EQ(clock.Sleeps(), std::vector<Duration>{1s});
}

TEST(FakeClockTest, AdvanceAndSet) {
  FakeClock clock(base::Time{} + 1000s);
  const base::SteadyTime steady = clock.SteadyNow();
  clock.Advance(90s);
  EXPECT_EQ(clock.Now(), base::Time{} + 1090s);
  EXPECT_EQ(clock.SteadyNow() - steady, 90s);

  // Setting the wall clock, even backwards, leaves the steady clock alone.
  clock.Set(base::Time{} + 10s);
  EXPECT_EQ(clock.Now(), base::Time{} + 10s);
  EXPECT_EQ(clock.SteadyNow() - steady, 90s);
  // Advance() and Set() move time without counting as sleeps.
  EXPECT_TRUE(clock.Sleeps().empty());
}

TEST(FakeClockTest, SleepsFromManyThreads) {
  FakeClock clock;
  const base::SteadyTime steady = clock.SteadyNow();
  {
    // Leaving the block destroys the vector, which joins each jthread, so the checks below see the
    // finished totals.
    std::vector<std::jthread> sleepers;
    for (int t = 0; t < 8; ++t) {
      sleepers.emplace_back([&] {
        for (int i = 0; i < 500; ++i) clock.Sleep(base::Context::Background(), 1s);
      });
    }
  }
  // 8 threads times 500 sleeps of 1s make 4000s; an update lost between threads would leave less.
  EXPECT_EQ(clock.SteadyNow() - steady, 4000s);
  EXPECT_EQ(clock.Sleeps().size(), 4000u);
}

}  // namespace
}  // namespace pelmor::testing
