#include "base/task_group.h"

#include <utility>

namespace pelmor::base {

TaskGroup::~TaskGroup() {
  RequestStop();
  Wait();
}

void TaskGroup::Go(std::function<void()> task) {
  Go([task = std::move(task)](std::stop_token) { task(); });
}

void TaskGroup::Go(std::function<void(std::stop_token)> task) {
  ReapFinished();
  std::lock_guard lock(mutex_);
  Task& node = tasks_.emplace_back();
  // The thread starts only once its node exists, and the node outlives the thread: only a join
  // removes it.
  node.thread = std::jthread([this, &node, task = std::move(task), token = stop_.get_token()] {
    task(token);
    std::lock_guard done(mutex_);
    node.finished = true;
  });
}

void TaskGroup::RequestStop() { stop_.request_stop(); }

void TaskGroup::ReapFinished() {
  std::list<Task> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->finished) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
  }
  // Destroying the list joins threads that have returned or are just returning.
  for (Task& task : finished) task.thread.join();
}

void TaskGroup::Wait() {
  for (;;) {
    std::list<Task> running;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
      running.swap(tasks_);
    }
    for (Task& task : running) task.thread.join();
  }
}

}  // namespace pelmor::base
