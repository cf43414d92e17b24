/*
 * Tests of PollUntil: how often it checks, how long it sleeps and which error ends it. Most cases
 * run on a FakeClock, whose sleeps move its own time on and are recorded, so both the rhythm and
 * the final time can be compared exactly. The last two use RealClock, because there a deadline or
 * another thread must interrupt a real wait; they assert loose bounds in place of exact times.
 */
#include "base/poll.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "testing/fake_clock.h"

namespace pelmor::base {
namespace {

using namespace std::chrono_literals;
using pelmor::testing::FakeClock;

// A check that answers done on its `done_at`-th call.
struct CountingCheck {
  int done_at;
  int calls = 0;
  // Counts the call before comparing, so `done_at` 1 answers true on the first call.
  Result<bool> operator()() { return ++calls >= done_at; }
};

TEST(PollUntilTest, CountsOfChecksAndSleepsForBothStarts) {
  struct Case {
    PollStart start;
    int done_at;
    int sleeps;
  };
  const Case cases[] = {
      {PollStart::kCheckFirst, 1, 0},
      {PollStart::kCheckFirst, 3, 2},
      {PollStart::kSleepFirst, 1, 1},
      {PollStart::kSleepFirst, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "sleep first " << (c.start == PollStart::kSleepFirst)
                                      << ", done at check " << c.done_at);
    FakeClock clock;
    CountingCheck check{c.done_at};
    // std::ref keeps the count in this `check`; a std::function built from the object itself would
    // count in a copy and leave `calls` at 0 here.
    EXPECT_TRUE(PollUntil(Context::Background(), clock, 250ms, std::ref(check), c.start));
    EXPECT_EQ(check.calls, c.done_at);
    // Compares the number of sleeps and the length of each: done at check 3 means two sleeps when
    // checking first, three when sleeping first.
    EXPECT_EQ(clock.Sleeps(), std::vector<Duration>(c.sleeps, 250ms));
  }
}

TEST(PollUntilTest, HoursOfPollingRunInMoments) {
  FakeClock clock;
  const SteadyTime start = clock.SteadyNow();
  int checks = 0;
  auto real_start = std::chrono::steady_clock::now();
  Status status = PollUntil(Context::Background(), clock, 2s, [&]() -> Result<bool> {
    ++checks;
    // Reads the same fake clock that PollUntil sleeps on, so only those sleeps bring the end
    // nearer.
    return clock.SteadyNow() - start >= 6h;
  });
  EXPECT_TRUE(status);
  EXPECT_EQ(checks, 6 * 3600 / 2 + 1);  // at 0 s, 2 s, ... and 6 h
  EXPECT_EQ(clock.SteadyNow() - start, 6h);
  // One less than the checks, 10800 against 10801: the check that succeeds is not followed by a
  // sleep.
  EXPECT_EQ(clock.Sleeps().size(), 6u * 3600 / 2);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 30s);
}

TEST(PollUntilTest, AFailedCheckEndsThePollWithItsError) {
  static constexpr Sentinel kErrProbe{"probe: refused"};
  FakeClock clock;
  int checks = 0;
  Status status = PollUntil(Context::Background(), clock, 1s, [&]() -> Result<bool> {
    if (++checks == 3) return Fail(Wrapf(kErrProbe, "health"));
    return false;
  });
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(kErrProbe));
  // The text is exactly what the check returned, so PollUntil may not add a prefix of its own.
  EXPECT_EQ(status.error().message(), "health: probe: refused");
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(clock.Sleeps().size(), 2u);
}

TEST(PollUntilTest, CancelDuringThePollEndsIt) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  int checks = 0;
  Status status = PollUntil(ctx, clock, 1s, [&]() -> Result<bool> {
    // Cancels from inside the check, which still answers false, so the poll moves on to its sleep
    // with an ended context.
    if (++checks == 3) cancel();
    return false;
  });
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(kErrCanceled));
  EXPECT_EQ(checks, 3);
  // The third sleep was asked for and refused.
  EXPECT_EQ(clock.Sleeps().size(), 3u);
}

TEST(PollUntilTest, AnEndedContextIsNotChecked) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // A deadline of now has already passed by the time the poll looks at it.
  auto [expired, unused] = WithDeadline(Context::Background(), std::chrono::steady_clock::now());
  struct Case {
    const Context* ctx;
    PollStart start;
    const Sentinel* want;
  };
  const Case cases[] = {
      {&ctx, PollStart::kCheckFirst, &kErrCanceled},
      {&ctx, PollStart::kSleepFirst, &kErrCanceled},
      {&expired, PollStart::kCheckFirst, &kErrDeadlineExceeded},
      {&expired, PollStart::kSleepFirst, &kErrDeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want->text);
    FakeClock clock;
    // Would succeed on its first call, so a poll that checked in spite of the ended context would
    // return success and fail the test.
    CountingCheck check{1};
    Status status = PollUntil(*c.ctx, clock, 1s, std::ref(check), c.start);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().Is(*c.want));
    EXPECT_EQ(check.calls, 0);
  }
}

TEST(PollUntilTest, DeadlineEndsARealPoll) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  int checks = 0;
  Status status = PollUntil(ctx, RealClock(), 10ms, [&]() -> Result<bool> {
    ++checks;
    return false;
  });
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(kErrDeadlineExceeded));
  EXPECT_EQ(status.error().message(), "context deadline exceeded");
  // The timings leave room for about ten checks; asking for two lets a slow machine pass.
  EXPECT_GE(checks, 2);
}

TEST(PollUntilTest, CancelCutsARealSleepShort) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Declared after `cancel`, which it uses by reference: the jthread joins in its destructor,
  // before `cancel` is destroyed, even when an ASSERT returns early.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  CountingCheck check{1000};
  Status status = PollUntil(ctx, RealClock(), 1h, std::ref(check));
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(kErrCanceled));
  // The first check comes at once, and the cancellation some 20 ms later falls into the one-hour
  // sleep.
  EXPECT_EQ(check.calls, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
}  // namespace pelmor::base
