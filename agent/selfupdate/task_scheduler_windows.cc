/*
 * Starts a registered scheduled task through schtasks and hands back its output and status
 * unchanged, on failure too.
 */
#include "agent/selfupdate/windows_task_scheduler.h"

namespace pelmor::selfupdate {

TaskScheduler::Started WindowsTaskScheduler::Run(const base::Context& ctx, std::string_view name) {
  base::RunResult run = runner_.Run(ctx, {"schtasks", "/run", "/tn", std::string(name)});
  return {std::move(run.output), std::move(run.status)};
}

}  // namespace pelmor::selfupdate
