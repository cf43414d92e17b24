// The threads that run request handlers: handlers may block (a long poll, a slow upload or
// download), so they run here rather than on the event loops that do the server's I/O.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/time.h"

namespace pelmor::http {

// A bounded pool that grows on demand, in lanes (one per event loop) so that loops do not
// contend for one queue. A task that finds no idle thread in its lane starts one, while the pool
// has fewer than `max_threads` (a lane may always have one); past that, tasks wait in order for a
// thread of their lane. A thread idle for `idle_lifetime` ends, so a quiet server keeps few
// threads. A thread that just finished a task looks for the next for a few microseconds before
// it sleeps (two per lane): under load a task then costs no wake-up, which costs more than the
// task on a virtual machine.
class HandlerPool {
 public:
  HandlerPool(int max_threads, int lanes, base::Duration idle_lifetime = std::chrono::seconds(10));
  // Runs the tasks still queued, then joins every thread.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void Post(size_t lane, std::function<void()> task);
  // Threads alive now.
  int threads() const { return alive_.load(); }

 private:
  struct Lane {
    std::mutex mu;
    std::condition_variable work;
    std::deque<std::function<void()>> queue;
    std::atomic<size_t> queued{0};
    std::list<std::jthread> workers;
    std::vector<std::jthread> finished;
    int alive = 0;
    int idle = 0;
    int spinning = 0;
    bool starting = false;
  };
  void Work(Lane& lane, std::list<std::jthread>::iterator self);
  // Under the lane's lock: starts a thread unless one is still starting (it takes the next task
  // and starts another if work remains), so a burst of short tasks does not start a thread each.
  void MaybeStart(Lane& lane);
  // Wakes a sleeping thread of the lane for waiting work, or starts one.
  void Hand(Lane& lane);

  const int max_threads_;
  const base::Duration idle_lifetime_;
  std::atomic<int> alive_{0};
  std::atomic<bool> stopping_{false};
  std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace pelmor::http
