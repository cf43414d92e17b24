// Threads owned by one group and joined together, as Go's goroutines under a sync.WaitGroup.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

namespace pelmor::base {

// Starts tasks on threads it owns and joins them all; nothing is ever detached. Go may be called
// from several threads at once and from inside a running task. Thread-safe.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Requests stop, as std::jthread's destructor does, then waits for every task.
  ~TaskGroup();

  // Runs `task` on a new thread of the group.
  void Go(std::function<void()> task);
  // Runs `task` with the group's stop token, which RequestStop (or the destructor) triggers.
  void Go(std::function<void(std::stop_token)> task);

  // Asks every task, running or still to come, to stop through its stop token.
  void RequestStop();
  // Joins every task, including those that tasks start while this waits. Never call it from a
  // task of the same group (it would wait for itself).
  void Wait();

 private:
  struct Task {
    std::jthread thread;
    bool finished = false;  // guarded by mutex_; set as the task returns
  };

  // Joins the tasks that have already returned, so that a long-lived group which starts many
  // short tasks (one per connection) does not keep their threads around until Wait.
  void ReapFinished();

  std::mutex mutex_;
  std::list<Task> tasks_;  // a list: each thread refers to its own node until it is joined
  std::stop_source stop_;
};

}  // namespace pelmor::base
