/*
 * Opens this install's units as a cgroup tree named after its data folder, and builds the update
 * task that runs over them.
 */
#include "agent/host/service/unit_tree.h"
#include "agent/platform/cgroup_unit_runner.h"
#include "agent/selfupdate/linux_task_scheduler.h"

namespace pelmor::host {

base::Result<std::unique_ptr<platform::UnitRunner>> OpenUnits(const DataFolder& folder) {
  base::Result<std::unique_ptr<platform::CgroupUnitRunner>> units =
      platform::CgroupUnitRunner::Open(unitTree(folder));
  // The error goes up as it is; the caller adds any context.
  if (!units) return base::Fail(units.error());
  // Ownership moves to a pointer to the interface, which callers share with Windows.
  return std::unique_ptr<platform::UnitRunner>(std::move(*units));
}

std::unique_ptr<selfupdate::TaskScheduler> UpdateTasks(platform::UnitRunner& units,
                                                       const selfupdate::Layout& layout) {
  return std::make_unique<selfupdate::LinuxTaskScheduler>(units, layout.LauncherPath(),
                                                          layout.UpdateLogPath());
}

}  // namespace pelmor::host
