/*
 * Builds the Linux set of services: opens the cgroup unit runner for the install's tree, then the
 * service control that works on top of it. If the runner cannot be opened, nothing else is built.
 */
#include "agent/host/service/node_services.h"
#include "agent/host/service/services.h"
#include "agent/host/service/unit_tree.h"
#include "agent/host/service/warden.h"
#include "agent/platform/cgroup_unit_runner.h"
#include "agent/platform/linux_service_control.h"

namespace pelmor::host {

base::Result<NodeServices> OpenNodeServices(const DataFolder& folder) {
  base::Result<std::unique_ptr<platform::CgroupUnitRunner>> units =
      platform::CgroupUnitRunner::Open(unitTree(folder));
  if (!units) return base::Fail(units.error());
  NodeServices services;
  services.programs = installedPrograms(folder);
  const std::string run_folder = folder.Under({"run"});
  services.agent_log = serviceLogPath(folder, kAgentService);
  // Given the runner itself, not its pointer: the move below changes the owner but not the
  // address. NodeServices declares units before control, so control is destroyed first.
  services.control = std::make_unique<platform::LinuxServiceControl>(run_folder, **units,
                                                                     hostServicePrograms(folder));
  services.units = std::move(*units);
  return services;
}

}  // namespace pelmor::host
