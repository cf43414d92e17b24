// Registrations on Linux: one file "<name>.json" per service or task in the install's unit
// folder, read by LinuxServiceControl to know what each service runs. There is no boot start or
// schedule: the agent and warden start through `pelmor start`, and the update task through the
// command that runs it. The failure actions are the Windows ones: a registered service restarts
// kServiceRestartDelay after every failure.
#pragma once

#include <string>

#include "agent/platform/linux_service_control.h"
#include "agent/platform/service_registry.h"

namespace pelmor::platform {

class LinuxServiceRegistry final : public ServiceRegistry {
 public:
  explicit LinuxServiceRegistry(std::string unit_dir) : unit_dir_(std::move(unit_dir)) {}
  base::Result<bool> CreateOrUpdate(const ServiceRegistration& registration) override;
  base::Status Delete(std::string_view name) override;

 private:
  std::string unit_dir_;
};

// The registered services (tasks left out) of `unit_dir`, as programs of reporting services.
base::Result<LinuxServiceControl::Programs> RegisteredServices(const std::string& unit_dir);

}  // namespace pelmor::platform
