// Registering the node's services and its update task with the system: created or updated in
// place, and deleted. The Windows service manager adds failure actions, an access list and a
// pre-shutdown time-out; on Linux each registration is a file that LinuxServiceControl reads,
// and its services restart on failure as the failure actions have them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace pelmor::platform {

// Every registered service's failure actions: restart 5 s after each failure, the count never
// kept (reset period 0), error exits included.
inline constexpr base::Duration kServiceRestartDelay = std::chrono::seconds(5);

struct ServiceRegistration {
  std::string name{};
  std::string program{};
  std::string argument{};
  std::string display_name{};
  std::string description{};
  // A scheduled task rather than a service: started by name, never at boot.
  bool task = false;
  // Windows only: how long the service may take over its shutdown (0 for none), and the user
  // who may start and stop it beside the administrators (a security identifier, or empty).
  base::Duration preshutdown{};
  std::string start_user{};
  // Linux only: the network namespace the service runs in (its /run/netns path), whoever starts
  // it; empty for the machine's own.
  std::string network_namespace{};
  // Windows only, for a task: its definition, the task scheduler's XML document as UTF-16LE with
  // its byte-order mark.
  std::string definition{};
};
PELMOR_JSON_FIELDS(ServiceRegistration, (name, "name"), (program, "program"),
                   (argument, "argument"), (display_name, "display_name"),
                   (description, "description"), (task, "task", kOmitEmpty),
                   (network_namespace, "network_namespace", kOmitEmpty));

// The services' access list in the descriptor language: the system and the administrators
// keep their usual rights, interactive and service logons may query, and `user` (a security
// identifier, may be empty) may also start and stop them.
std::string ServiceAccessList(const std::string& user);

class ServiceRegistry {
 public:
  virtual ~ServiceRegistry() = default;
  // Creates the registration, or updates the one of that name; true when it was created.
  virtual base::Result<bool> CreateOrUpdate(const ServiceRegistration& registration) = 0;
  // Deletes it; an absent one answers kErrServiceDoesNotExist.
  virtual base::Status Delete(std::string_view name) = 0;
};

namespace internal {
// schtasks registering the task `name` from the definition in `xml_file` (replacing one of that
// name), and deleting it.
std::vector<std::string> schtasksCreateArgv(std::string_view name, const std::string& xml_file);
std::vector<std::string> schtasksDeleteArgv(std::string_view name);
}  // namespace internal

}  // namespace pelmor::platform
