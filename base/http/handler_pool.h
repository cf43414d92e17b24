// The threads that run request handlers: handlers may block (a long poll, a slow upload or
// download), so they run here rather than on the event loops that do the server's I/O.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/time.h"

namespace pelmor::http {

// A bounded pool that grows on demand: a task that finds no idle thread starts one, up to
// `max_threads`; past that, tasks wait in order for a thread to come free. A thread idle for
// `idle_lifetime` ends, so a quiet server keeps few threads. A thread that just finished a task
// looks for the next one for a few microseconds before it sleeps (a few threads at a time): under
// load a task then costs no wake-up, which on this kind of machine costs more than the task.
class HandlerPool {
 public:
  explicit HandlerPool(int max_threads, base::Duration idle_lifetime = std::chrono::seconds(10),
                       int max_spinning = 2);
  // Runs the tasks still queued, then joins every thread.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void Post(std::function<void()> task);
  // Threads alive now.
  int threads() const;

 private:
  struct Worker {
    std::jthread thread;
  };
  void Work(Worker& self);
  // Under mu_: starts a thread unless one is still starting (it will take the next task and
  // start another if work remains), so a burst of short tasks does not start a thread each.
  void MaybeStart();
  // Waits briefly for a task without the lock; true when one came.
  bool Spin();

  const int max_threads_;
  const base::Duration idle_lifetime_;
  const int max_spinning_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::deque<std::function<void()>> queue_;
  std::list<Worker> workers_;
  std::vector<std::jthread> finished_;
  int alive_ = 0;
  int idle_ = 0;
  int spinning_ = 0;
  std::atomic<size_t> queued_{0};
  bool starting_ = false;
  bool stopping_ = false;
};

}  // namespace pelmor::http
