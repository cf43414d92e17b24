/*
 * Checks how the pool grows, queues, shrinks and shuts down, using tasks that block on a Holder
 * until the test lets them go. Holding the tasks makes the number of busy threads settle at a
 * known value that can be compared with the cap. Every wait has a time limit.
 */
#include "base/http/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace pelmor::http {
namespace {

using namespace std::chrono_literals;

// Counts tasks in flight and holds them until opened, with bounds so that a fault fails the test
// instead of hanging it.
class Holder {
 public:
  void Run() {
    std::unique_lock lock(mu_);
    ++running_;
    // The peak is kept because running_ has fallen again by the time a test looks.
    most_ = std::max(most_, running_);
    changed_.notify_all();
    changed_.wait_for(lock, 20s, [this] { return open_; });
    --running_;
    ++done_;
    changed_.notify_all();
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitRunning(int n) {
    std::unique_lock lock(mu_);
    // Waits for exactly n, not at least n, so a test must arrange for the count to settle there.
    return changed_.wait_for(lock, 10s, [&] { return running_ == n; });
  }
  bool WaitDone(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return done_ == n; });
  }
  int most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int running_ = 0;
  int most_ = 0;
  int done_ = 0;
  bool open_ = false;
};

TEST(HandlerPoolTest, GrowsToItsCapAndQueuesPastIt) {
  // Declared before the pool, so it outlives the threads that the pool's destructor joins.
  Holder holder;
  HandlerPool pool(3, 1);
  for (int i = 0; i < 7; ++i) pool.Post(0, [&] { holder.Run(); });
  ASSERT_TRUE(holder.WaitRunning(3));
  EXPECT_EQ(pool.threads(), 3);
  holder.Open();
  ASSERT_TRUE(holder.WaitDone(7));
  EXPECT_EQ(holder.most(), 3);
}

// The single allowed thread is stuck in lane 0, yet lane 1 may start one because it has none of
// its own.
TEST(HandlerPoolTest, ALaneGetsAThreadWhileOthersHoldTheCap) {
  Holder blocked;
  HandlerPool pool(1, 2);
  pool.Post(0, [&] { blocked.Run(); });
  ASSERT_TRUE(blocked.WaitRunning(1));
  Holder other;
  // Opened in advance, so its task finishes without waiting.
  other.Open();
  pool.Post(1, [&] { other.Run(); });
  EXPECT_TRUE(other.WaitDone(1));
  blocked.Open();
  EXPECT_TRUE(blocked.WaitDone(1));
}

TEST(HandlerPoolTest, IdleThreadsEnd) {
  HandlerPool pool(4, 1, 20ms);
  Holder holder;
  for (int i = 0; i < 4; ++i) pool.Post(0, [&] { holder.Run(); });
  ASSERT_TRUE(holder.WaitRunning(4));
  holder.Open();
  ASSERT_TRUE(holder.WaitDone(4));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The pool does not signal a thread's end, so the count is polled until it drops or the deadline
  // passes.
  while (pool.threads() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(pool.threads(), 0);
  // And it grows again.
  Holder again;
  again.Open();
  pool.Post(0, [&] { again.Run(); });
  EXPECT_TRUE(again.WaitDone(1));
}

TEST(HandlerPoolTest, DestructionRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    // The inner scope ends with the pool's destructor, which must run all 50 tasks before the
    // count is read.
    HandlerPool pool(1, 1);
    for (int i = 0; i < 50; ++i) pool.Post(0, [&] { ++ran; });
  }
  EXPECT_EQ(ran, 50);
}

}  // namespace
}  // namespace pelmor::http
