// Registrations on Linux: one file "<name>.json" per service or task in the install's unit
// folder, read by LinuxServiceControl to know what each service runs. There is no boot start or
// schedule: the agent and warden start through `pelmor start`, and the update task through the
// command that runs it. The failure actions are the Windows ones: a registered service restarts
// kServiceRestartDelay after every failure. A service registered from inside a named network
// namespace records it, and starts in it whichever namespace the start is asked from.
#pragma once

#include <string>

#include "agent/platform/linux_service_control.h"
#include "agent/platform/service_registry.h"

namespace pelmor::platform {

class LinuxServiceRegistry final : public ServiceRegistry {
 public:
  // Registrations into `unit_dir`, each recording `network_namespace` (a /run/netns path, or
  // empty for the machine's own) as the one its service runs in.
  explicit LinuxServiceRegistry(std::string unit_dir, std::string network_namespace = "")
      : unit_dir_(std::move(unit_dir)), network_namespace_(std::move(network_namespace)) {}
  base::Result<bool> CreateOrUpdate(const ServiceRegistration& registration) override;
  base::Status Delete(std::string_view name) override;

 private:
  std::string unit_dir_, network_namespace_;
};

// The /run/netns path bound to this process's network namespace; empty when the process runs in
// the machine's own (PID 1's). Fails for a namespace that has no name there: a service started
// later could not find it again.
base::Result<std::string> CurrentNetworkNamespace();

// The network namespace the registered service `name` of `unit_dir` runs in (as recorded);
// empty for the machine's own.
base::Result<std::string> RegisteredNetworkNamespace(const std::string& unit_dir,
                                                     std::string_view name);

// The registered services (tasks left out) of `unit_dir`, as programs of reporting services.
base::Result<LinuxServiceControl::Programs> RegisteredServices(const std::string& unit_dir);

}  // namespace pelmor::platform
