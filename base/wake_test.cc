#include "base/wake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace pelmor::base {
namespace {

using namespace std::chrono_literals;

SteadyTime In(Duration d) {
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<SteadyTime::duration>(d);
}

TEST(WakeTest, ManyNotifiesMakeOneWake) {
  Wake wake;
  Context background = Context::Background();
  wake.Notify();
  wake.Notify();
  wake.Notify();
  EXPECT_TRUE(wake.WaitUntil(In(1s), background));
  auto second = wake.WaitUntil(In(20ms), background);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), WaitEnd::kDeadline);

  wake.Notify();
  EXPECT_TRUE(wake.TryConsume());
  EXPECT_FALSE(wake.TryConsume());
}

TEST(WakeTest, NotifyFromAnotherThreadWakesTheWaiter) {
  Wake wake;
  std::jthread notifier([&] {
    std::this_thread::sleep_for(20ms);
    wake.Notify();
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  EXPECT_TRUE(wake.Wait(ctx));
}

TEST(WakeTest, ContextEndsTheWait) {
  Wake wake;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_FALSE(wake.Wait(ctx));

  // An ended context wins over a pending signal, which stays for the next waiter.
  wake.Notify();
  auto ended = wake.WaitUntil(In(1h), ctx);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), WaitEnd::kContextDone);
  EXPECT_TRUE(wake.TryConsume());
}

// Each notify follows a change the waiter must see: the last change is never lost however the
// notifies coalesce.
TEST(WakeTest, NoChangeIsLost) {
  constexpr int kChanges = 20000;
  Wake wake;
  std::atomic<int> changes = 0;
  std::jthread producer([&] {
    for (int i = 0; i < kChanges; ++i) {
      ++changes;
      wake.Notify();
    }
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  int wakes = 0;
  while (changes < kChanges) {
    ASSERT_TRUE(wake.Wait(ctx)) << "saw " << changes << " changes";
    ++wakes;
  }
  // The producer may finish before the first wait: then its wake is still pending.
  EXPECT_TRUE(wakes >= 1 || wake.TryConsume());
  EXPECT_LE(wakes, kChanges);
}

}  // namespace
}  // namespace pelmor::base
