// The update task on Linux: a one-shot unit that runs the release's POSIX launcher in Base with
// /bin/sh, its output appended to the update log.
#pragma once

#include <string>

#include "agent/platform/unit_runner.h"
#include "agent/selfupdate/task_scheduler.h"

namespace pelmor::selfupdate {

class LinuxTaskScheduler final : public TaskScheduler {
 public:
  // Runs `launcher` for every task name, logging to `log`.
  LinuxTaskScheduler(platform::UnitRunner& units, std::string launcher, std::string log);
  Started Run(const base::Context& ctx, std::string_view name) override;

 private:
  platform::UnitRunner& units_;
  std::string launcher_;
  std::string log_;
};

}  // namespace pelmor::selfupdate
