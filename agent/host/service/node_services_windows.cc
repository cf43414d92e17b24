/*
 * Fills the service handles for a data folder on Windows, opening the unit runner first because
 * its error is the one that ends the function before anything else is set up.
 */
#include "agent/host/service/node_services.h"
#include "agent/host/service/services.h"
#include "agent/host/service/unit_tree.h"
#include "agent/host/service/warden.h"
#include "agent/platform/scm_service_control.h"

namespace pelmor::host {

// `pelmor-agent` and `pelmor-warden` are the service manager's; the units are job objects.
base::Result<NodeServices> OpenNodeServices(const DataFolder& folder) {
  base::Result<std::unique_ptr<platform::UnitRunner>> units = OpenUnits(folder);
  if (!units) return base::Fail(units.error());
  NodeServices services;
  // Moving the runner out of the result gives the returned struct sole ownership of it.
  services.units = std::move(*units);
  services.control = std::make_unique<platform::ScmServiceControl>();
  services.programs = installedPrograms(folder);
  services.agent_log = serviceLogPath(folder, kAgentService);
  return services;
}

}  // namespace pelmor::host
