/*
 * Checks how a context ends and who learns of it: the end passes from a parent to its descendants
 * but not upwards, comes from a call or from a timer, and reaches both callbacks and sleeping
 * waits. Each test builds its own small tree from Background(), so the tests share no state.
 * Timing checks allow seconds of slack over delays of milliseconds, so a slow machine does not
 * fail them.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace pelmor::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  // A Status tests true on success, so this asserts that there is no error yet.
  EXPECT_TRUE(ctx.Err());
  EXPECT_FALSE(ctx.Deadline());
  EXPECT_TRUE(ctx.WaitFor(1ms));
}

TEST(ContextTest, CancelEndsChildrenWithCanceled) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  // Two levels below the cancelled context, and with an hour to go, so only the inherited cancel
  // can explain its end.
  auto [grandchild, unused] = WithTimeout(child, 1h);
  cancel();
  ASSERT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().error().Is(kErrCanceled));
  EXPECT_EQ(child.Err().error().message(), "context canceled");
  cancel();  // a second cancel changes nothing
  EXPECT_TRUE(parent.Err().error().Is(kErrCanceled));
}

TEST(ContextTest, ChildCancelLeavesParentRunning) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
}

TEST(ContextTest, DeadlineEndsChildrenAndTellsItselfApart) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 50ms);
  auto [child, child_cancel] = WithCancel(parent);
  EXPECT_TRUE(child.Deadline());
  auto start = std::chrono::steady_clock::now();
  // The child has no deadline of its own; the parent's 50ms must cut the 10s sleep short. The 5s
  // bound below lies between the two, so sleeping the full time would fail.
  EXPECT_FALSE(child.WaitFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().error().Is(kErrDeadlineExceeded));
  EXPECT_FALSE(child.Err().error().Is(kErrCanceled));
  EXPECT_EQ(parent.Err().error().message(), "context deadline exceeded");
}

TEST(ContextTest, EarlierParentDeadlineWins) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 1s);
  auto [child, child_cancel] = WithTimeout(parent, 1h);
  // The child asked for an hour but reports the parent's one second: the earlier of the two holds.
  // The 1ms context below shows that a child may still shorten it.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  auto [shorter, shorter_cancel] = WithTimeout(parent, 1ms);
  EXPECT_LT(*shorter.Deadline(), *parent.Deadline());
}

TEST(ContextTest, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().error().Is(kErrDeadlineExceeded));
}

TEST(ContextTest, CauseIsKeptAndInherited) {
  static constexpr Sentinel kErrShutdown{"pelmor is shutting down"};
  auto [parent, cancel] = WithCancelCause(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  cancel(Error(kErrShutdown));
  // A cause changes only what Cause() reports; code that tests Err() for kErrCanceled keeps
  // working.
  EXPECT_TRUE(parent.Err().error().Is(kErrCanceled));
  EXPECT_TRUE(parent.Cause().error().Is(kErrShutdown));
  EXPECT_TRUE(child.Cause().error().Is(kErrShutdown));
  auto [plain, plain_cancel] = WithCancel(Context::Background());
  plain_cancel();
  EXPECT_TRUE(plain.Cause().error().Is(kErrCanceled));
}

TEST(ContextTest, WithoutCancelOutlivesParent) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 1h);
  Context detached = WithoutCancel(parent);
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline());
}

TEST(ContextTest, OnCancelFiresOnceFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Atomic because either cancelling thread may run the callback. Declared before the
  // registration, it is destroyed after it, so a running callback never writes to a dead variable.
  std::atomic<int> fired = 0;
  CancelRegistration registration = ctx.OnCancel([&] { ++fired; });
  std::thread a([&] { cancel(); });
  std::thread b([&] { cancel(); });
  a.join();
  b.join();
  EXPECT_EQ(fired, 1);
  registration.Reset();
  EXPECT_EQ(fired, 1);
}

TEST(ContextTest, OnCancelFiresAtDeadlineWithoutWaiters) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  std::atomic<bool> fired = false;
  CancelRegistration registration = ctx.OnCancel([&] { fired = true; });
  // Polls for up to 500 x 10ms = 5s and reads only the flag. No call on ctx happens meanwhile, so
  // the timer alone has to end the context.
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired);
}

TEST(ContextTest, AskingAfterTheDeadlineNeverRunsCallbacksOnTheAskingThread) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  std::mutex mutex;
  std::atomic<bool> fired = false;
  // The callback takes a lock that the asking thread holds while it asks: it must run elsewhere.
  CancelRegistration registration = ctx.OnCancel([&] {
    std::lock_guard lock(mutex);
    fired = true;
  });
  {
    // Held well past the 10ms deadline. If Done(), Err() or WaitFor() ran the callback here, it
    // would lock a mutex this thread already owns.
    std::lock_guard lock(mutex);
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(ctx.Done());
    EXPECT_TRUE(ctx.Err().error().Is(kErrDeadlineExceeded));
    EXPECT_FALSE(ctx.WaitFor(1h));
  }
  // The lock is free again, so the callback can now finish on its own thread.
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired);
}

TEST(ContextTest, OnCancelOnEndedContextRunsAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // A plain bool is enough: the callback runs on this thread, before OnCancel returns.
  bool fired = false;
  CancelRegistration registration = ctx.OnCancel([&] { fired = true; });
  EXPECT_TRUE(fired);
}

TEST(ContextTest, DroppedRegistrationDoesNotFire) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool fired = false;
  {
    CancelRegistration registration = ctx.OnCancel([&] { fired = true; });
  }
  // The registration was destroyed with the inner scope, so this cancel finds no callback to run.
  cancel();
  EXPECT_FALSE(fired);
}

TEST(ContextTest, WaitForWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.WaitFor(1h));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  canceller.join();
}

TEST(ContextTest, ManyShortLivedChildrenDoNotLeakIntoParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  for (int i = 0; i < 10000; ++i) {
    // Each child is cancelled and its handles dropped before the next one is made. The parent's
    // own callback must still run exactly once after 10000 of them.
    auto [child, child_cancel] = WithTimeout(parent, 1h);
    child_cancel();
  }
  int fired = 0;
  CancelRegistration registration = parent.OnCancel([&] { ++fired; });
  cancel();
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace pelmor::base
