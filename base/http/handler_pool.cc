#include "base/http/handler_pool.h"

#include <algorithm>

namespace pelmor::http {
namespace {

constexpr auto kSpinTime = std::chrono::microseconds(50);
// Threads of a lane that spin at once: two catch most of a busy lane's requests, where one
// leaves the second of two that come together to a wake-up.
constexpr int kSpinners = 2;

// Waits briefly for `queued` to turn non-zero, without a lock; true when it did.
bool Spin(const std::atomic<size_t>& queued) {
  auto until = std::chrono::steady_clock::now() + kSpinTime;
  for (unsigned i = 1; queued.load(std::memory_order_acquire) == 0; ++i) {
    if (i % 64 == 0 && std::chrono::steady_clock::now() > until) return false;
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }
  return true;
}

// Locks `mu` after trying for a moment: a lane's lock is held for a few instructions at a time,
// so one taken by another thread is almost always free again before a sleep on it (a futex wait
// and a wake-up, which cost far more) would even begin.
std::unique_lock<std::mutex> Acquire(std::mutex& mu) {
  for (int i = 0; i < 128; ++i) {
    if (mu.try_lock()) return std::unique_lock(mu, std::adopt_lock);
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }
  return std::unique_lock(mu);
}

}  // namespace

HandlerPool::HandlerPool(int max_threads, int lanes, base::Duration idle_lifetime)
    : max_threads_(std::max(1, max_threads)), idle_lifetime_(idle_lifetime) {
  for (int i = 0; i < std::max(1, lanes); ++i) lanes_.push_back(std::make_unique<Lane>());
}

HandlerPool::~HandlerPool() {
  stopping_ = true;
  for (auto& lane : lanes_) {
    std::list<std::jthread> workers;
    {
      std::lock_guard lock(lane->mu);
      lane->work.notify_all();
      workers = std::move(lane->workers);
    }
    workers.clear();  // joins
    lane->finished.clear();
  }
}

void HandlerPool::Post(size_t index, std::function<void()> task) {
  Lane& lane = *lanes_[index % lanes_.size()];
  std::vector<std::jthread> done;
  {
    std::unique_lock lock = Acquire(lane.mu);
    lane.queue.push_back(std::move(task));
    lane.queued.store(lane.queue.size(), std::memory_order_release);
    // A spinning thread takes it by itself.
    if (lane.spinning == 0) Hand(lane);
    done = std::move(lane.finished);
    lane.finished.clear();
  }
  done.clear();  // joins threads that ended, outside the lock
}

void HandlerPool::Hand(Lane& lane) {
  if (lane.idle > 0) {
    lane.work.notify_one();
  } else {
    MaybeStart(lane);
  }
}

void HandlerPool::MaybeStart(Lane& lane) {
  if (lane.starting || stopping_) return;
  if (lane.alive > 0 && alive_.load() >= max_threads_) return;
  lane.starting = true;
  ++lane.alive;
  ++alive_;
  auto self = lane.workers.emplace(lane.workers.end());
  *self = std::jthread([this, &lane, self] { Work(lane, self); });
}

void HandlerPool::Work(Lane& lane, std::list<std::jthread>::iterator self) {
  std::unique_lock lock = Acquire(lane.mu);
  lane.starting = false;
  while (true) {
    if (!lane.queue.empty()) {
      std::function<void()> task = std::move(lane.queue.front());
      lane.queue.pop_front();
      lane.queued.store(lane.queue.size(), std::memory_order_relaxed);
      // More waits: pass it on.
      if (!lane.queue.empty() && lane.spinning == 0) Hand(lane);
      lock.unlock();
      task();
      task = nullptr;  // what it holds goes before the lock is taken again
      lock = Acquire(lane.mu);
      continue;
    }
    if (stopping_) break;
    if (lane.spinning < kSpinners) {
      ++lane.spinning;
      lock.unlock();
      Spin(lane.queued);
      lock = Acquire(lane.mu);
      // Under the lock, so that a Post after this sees no spinner and wakes a thread.
      --lane.spinning;
      if (!lane.queue.empty()) continue;
    }
    ++lane.idle;
    bool woken = lane.work.wait_for(lock, idle_lifetime_,
                                    [&] { return !lane.queue.empty() || stopping_.load(); });
    --lane.idle;
    if (!woken) break;
  }
  --lane.alive;
  --alive_;
  if (stopping_) return;  // the destructor joins it
  // Hand this thread's handle to the lane's next Post to join; the thread returns right after.
  lane.finished.push_back(std::move(*self));
  lane.workers.erase(self);
}

}  // namespace pelmor::http
