// Registrations on Windows: services with the service control manager (created or changed in
// place, with their description, failure actions, access list and pre-shutdown time-out), tasks
// with the task scheduler through schtasks.
#pragma once

#include <string>

#include "agent/platform/service_registry.h"
#include "base/runner.h"

namespace pelmor::platform {

class ScmServiceRegistry final : public ServiceRegistry {
 public:
  // Tasks through schtasks run by `runner` (which outlives this), each definition written into
  // `task_folder` for the command's run as NAME-task.xml.
  ScmServiceRegistry(base::CommandRunner& runner, std::string task_folder)
      : runner_(runner), task_folder_(std::move(task_folder)) {}

  // A service: own process, automatic start, the local system account; a new one gets error
  // control "ignore", an existing one keeps its own and changes only its start type, display
  // name, description and command line. Then the failure actions (restart after 5 s, three
  // times, reset period 0, error exits included), the access list of ServiceAccessList with the
  // registration's start_user, and the pre-shutdown time-out when one is given.
  base::Result<bool> CreateOrUpdate(const ServiceRegistration& registration) override;
  // The service of that name; when there is none, the task of that name. Neither answers
  // kErrServiceDoesNotExist (carrying schtasks' reason).
  base::Status Delete(std::string_view name) override;

 private:
  base::Result<bool> createOrUpdateTask(const ServiceRegistration& task);

  base::CommandRunner& runner_;
  std::string task_folder_;
};

}  // namespace pelmor::platform
