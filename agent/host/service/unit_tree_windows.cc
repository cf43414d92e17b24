#include "agent/host/service/unit_tree.h"
#include "agent/platform/job_unit_runner.h"
#include "agent/selfupdate/windows_task_scheduler.h"
#include "base/runner.h"

namespace pelmor::host {
namespace {

// The scheduled task the install registers, started with this machine's schtasks.
class scheduledTasks final : public selfupdate::TaskScheduler {
 public:
  Started Run(const base::Context& ctx, std::string_view name) override {
    return tasks_.Run(ctx, name);
  }

 private:
  base::OsCommandRunner runner_;
  selfupdate::WindowsTaskScheduler tasks_{runner_};
};

}  // namespace

// Job objects are named machine-wide and nothing of them lives in the data folder, so there is
// nothing to make here.
base::Result<std::unique_ptr<platform::UnitRunner>> OpenUnits(const DataFolder&) {
  return std::unique_ptr<platform::UnitRunner>(std::make_unique<platform::JobUnitRunner>());
}

// The task runs the launcher the install laid down; the layout is the launcher's own business.
std::unique_ptr<selfupdate::TaskScheduler> UpdateTasks(platform::UnitRunner&,
                                                       const selfupdate::Layout&) {
  return std::make_unique<scheduledTasks>();
}

}  // namespace pelmor::host
