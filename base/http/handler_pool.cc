#include "base/http/handler_pool.h"

#include <algorithm>

namespace pelmor::http {

namespace {

constexpr auto kSpinTime = std::chrono::microseconds(50);

}  // namespace

HandlerPool::HandlerPool(int max_threads, base::Duration idle_lifetime, int max_spinning)
    : max_threads_(std::max(1, max_threads)),
      idle_lifetime_(idle_lifetime),
      max_spinning_(max_spinning) {}

HandlerPool::~HandlerPool() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    work_.notify_all();
    workers = std::move(workers_);
  }
  workers.clear();  // joins
  finished_.clear();
}

void HandlerPool::Post(std::function<void()> task) {
  std::vector<std::jthread> done;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    queued_.store(queue_.size(), std::memory_order_release);
    if (spinning_ > 0) {
      // A spinning thread takes it.
    } else if (idle_ > 0) {
      work_.notify_one();
    } else {
      MaybeStart();
    }
    done = std::move(finished_);
    finished_.clear();
  }
  done.clear();  // joins threads that ended, outside the lock
}

int HandlerPool::threads() const {
  std::lock_guard lock(mu_);
  return alive_;
}

void HandlerPool::MaybeStart() {
  if (starting_ || alive_ >= max_threads_ || stopping_) return;
  starting_ = true;
  ++alive_;
  Worker& worker = workers_.emplace_back();
  worker.thread = std::jthread([this, &worker] { Work(worker); });
}

bool HandlerPool::Spin() {
  auto until = std::chrono::steady_clock::now() + kSpinTime;
  while (queued_.load(std::memory_order_acquire) == 0) {
    if (std::chrono::steady_clock::now() > until) return false;
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }
  return true;
}

void HandlerPool::Work(Worker& self) {
  std::unique_lock lock(mu_);
  starting_ = false;
  while (true) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
      if (!queue_.empty() && spinning_ == 0) {
        // More waits: pass it on to a sleeping thread, or start one.
        if (idle_ > 0) {
          work_.notify_one();
        } else {
          MaybeStart();
        }
      }
      lock.unlock();
      task();
      task = nullptr;  // what it holds goes before the lock is taken again
      lock.lock();
      continue;
    }
    if (stopping_) break;
    if (spinning_ < max_spinning_) {
      ++spinning_;
      lock.unlock();
      Spin();
      lock.lock();
      // Under the lock, so that a Post after this sees no spinner and wakes a thread.
      --spinning_;
      if (!queue_.empty()) continue;
    }
    ++idle_;
    bool woken =
        work_.wait_for(lock, idle_lifetime_, [this] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woken) break;
  }
  --alive_;
  if (stopping_) return;  // the destructor joins it
  // Hand this thread's handle to the next Post to join; the thread only returns after this.
  for (auto it = workers_.begin(); it != workers_.end(); ++it) {
    if (&*it == &self) {
      finished_.push_back(std::move(it->thread));
      workers_.erase(it);
      break;
    }
  }
}

}  // namespace pelmor::http
