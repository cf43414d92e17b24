// The update task on Windows: the scheduled task the install registers, started by name with
// schtasks. The task itself (its action, account and triggers) is the install's.
#pragma once

#include <string_view>

#include "agent/selfupdate/task_scheduler.h"
#include "base/runner.h"

namespace pelmor::selfupdate {

class WindowsTaskScheduler final : public TaskScheduler {
 public:
  // Runs schtasks through `runner`, which outlives this.
  explicit WindowsTaskScheduler(base::CommandRunner& runner) : runner_(runner) {}
  // `schtasks /run /tn NAME`, its output and error together; it returns once the task started.
  Started Run(const base::Context& ctx, std::string_view name) override;

 private:
  base::CommandRunner& runner_;
};

}  // namespace pelmor::selfupdate
