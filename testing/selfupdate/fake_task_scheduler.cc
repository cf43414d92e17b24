/*
 * Notes each task name under the mutex, then runs the optional action and returns the scripted
 * output and status.
 */
#include "testing/selfupdate/fake_task_scheduler.h"

namespace pelmor::testing {

selfupdate::TaskScheduler::Started FakeTaskScheduler::Run(const base::Context&,
                                                          std::string_view name) {
  {
    std::lock_guard lock(mutex_);
    runs_.emplace_back(name);
  }
  // Called outside the lock, so the action may use Runs().
  if (on_run) on_run();
  return {output, status};
}

std::vector<std::string> FakeTaskScheduler::Runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

}  // namespace pelmor::testing
