/*
 * Drives the dial loop through a clock whose chosen sleep triggers an event: the socket starts to
 * listen, or the context is cancelled. The waits go to a fake clock, so the tests can check the
 * backoff by the durations it was asked for.
 */
#include "agent/host/core/dial_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "base/listener.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using namespace std::chrono_literals;

// A fake clock that runs `at_sleep` before the sleep numbered `when` (from 1).
class HookedClock final : public base::Clock {
 public:
  HookedClock(int when, std::function<void()> at_sleep) : when_(when), at_sleep_(at_sleep) {}
  base::Time Now() override { return fake.Now(); }
  base::SteadyTime SteadyNow() override { return fake.SteadyNow(); }
  bool Sleep(const base::Context& ctx, base::Duration d) override {
    // The count goes up on each call, so the hook runs once, and before the fake sleep sees the
    // context.
    if (++n_ == when_) at_sleep_();
    return fake.Sleep(ctx, d);
  }
  testing::FakeClock fake;

 private:
  int n_ = 0;
  int when_;
  std::function<void()> at_sleep_;
};

TEST(DialControlTest, WaitsDoublingUpTo3200msUntilTheSocketAnswers) {
  testing::TempDir dir;
  std::string path = dir.Path("control.sock");
  // Declared outside the hook so that the listener stays open after the hook returns.
  std::optional<base::Listener> listener;
  // Eight dials fail and the ninth connects, hence eight waits. 1600 ms is still below 2 s and
  // doubles to 3200 ms, which then stays.
  HookedClock clock(8, [&] { listener.emplace(base::Listener::ListenUnix(path).value()); });
  base::Result<base::Connection> conn = dialControl(base::Context::Background(), path, clock);
  ASSERT_TRUE(conn) << conn.error().message();
  std::vector<base::Duration> want = {200ms, 400ms, 800ms, 1600ms, 3200ms, 3200ms, 3200ms, 3200ms};
  EXPECT_EQ(clock.fake.Sleeps(), want);
}

TEST(DialControlTest, FailsOnlyWithTheContextsError) {
  testing::TempDir dir;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Nothing ever listens on this path, so the cancellation at the third wait is what ends the
  // loop.
  HookedClock clock(3, [&] { cancel(); });
  base::Result<base::Connection> conn = dialControl(ctx, dir.Path("absent.sock"), clock);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(base::kErrCanceled)) << conn.error().message();
}

}  // namespace
}  // namespace pelmor::host
