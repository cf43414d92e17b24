/*
 * Starts the launcher as a transient systemd unit named after the task, and reports the start, not
 * the outcome of the update.
 */
#include "agent/selfupdate/linux_task_scheduler.h"
#include "base/mkdir_all.h"

namespace pelmor::selfupdate {

LinuxTaskScheduler::LinuxTaskScheduler(platform::UnitRunner& units, std::string launcher,
                                       std::string log)
    : units_(units), launcher_(std::move(launcher)), log_(std::move(log)) {}

TaskScheduler::Started LinuxTaskScheduler::Run(const base::Context& ctx, std::string_view name) {
  // systemd opens the log itself and does not create its folder, so the folder must exist first:
  // "/d/x/log/pelmor-update.log" needs "/d/x/log".
  std::string folder = log_.substr(0, log_.rfind('/'));
  if (base::Status made = base::MkdirAll(folder, 0755); !made) return {"", made};
  // --collect unloads the unit even after a failure, which frees its name for the next run.
  std::vector<std::string> args = {"--unit=" + std::string(name) + ".service",
                                   "--collect",
                                   "-p",
                                   "StandardOutput=append:" + log_,
                                   "-p",
                                   "StandardError=append:" + log_,
                                   "--",
                                   "/bin/sh",
                                   launcher_};
  base::Result<std::string> started = units_.StartTransient(ctx, args);
  if (!started) return {"", base::Fail(started.error())};
  return {*started, {}};
}

}  // namespace pelmor::selfupdate
