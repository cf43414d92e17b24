// What the service manager offers the process of a service: whether this process runs as a
// given service, the dispatcher that hands the service's change requests to its handler and
// takes its status records, and the keep-awake request. The handlers are written once above it;
// on Linux a service is a process in the unit "NAME.service" of a CgroupUnitRunner, its status
// goes to the service's status file and a stop arrives as SIGTERM.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/platform/service_control.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::platform {

// The controls a service accepts, as the service manager's bits.
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;
inline constexpr uint32_t kAcceptPowerEvent = 0x40;
inline constexpr uint32_t kAcceptPreShutdown = 0x100;

// The event type of a power event that says the machine resumed from sleep by itself.
inline constexpr uint32_t kPowerResumeAutomatic = 18;

enum class ServiceCommand { kStop, kShutdown, kPreShutdown, kInterrogate, kPowerEvent, kOther };

struct ChangeRequest {
  ServiceCommand command = ServiceCommand::kOther;
  uint32_t event_type = 0;  // of a power event
};

// The handler's side of one dispatch: the change requests in order, and the status stream.
class ServiceSession {
 public:
  virtual ~ServiceSession() = default;
  // The next change request; nullopt once `until` has ended.
  virtual std::optional<ChangeRequest> Next(const base::Context& until) = 0;
  // Sends a status record (state, accepted controls, checkpoint, wait hint) to the manager.
  virtual void Report(const ServiceStatus& status) = 0;
};

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Runs the service until it ends; the exit code is reported with the final stopped state.
  virtual uint32_t Execute(ServiceSession& session) = 0;
};

class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // Whether this process was started by the service manager as the service `name`.
  virtual bool IsService(std::string_view name) = 0;
  // Runs `handler` as the service `name` and reports it stopped with its exit code.
  virtual base::Status Dispatch(std::string_view name, ServiceHandler& handler) = 0;
  // Asks that the machine stay awake for as long as this process lives.
  virtual base::Status HoldAwake() = 0;
};

// The Linux service host. The status files lie in `run_folder`, as LinuxServiceControl reads
// them; `cgroup_file` tells this process's cgroup. No pre-shutdown or power event reaches a
// service here, and the machine cannot be held awake.
class LinuxServiceHost final : public ServiceHost {
 public:
  explicit LinuxServiceHost(std::string run_folder, std::string cgroup_file = "/proc/self/cgroup")
      : run_folder_(std::move(run_folder)), cgroup_file_(std::move(cgroup_file)) {}

  bool IsService(std::string_view name) override;
  // Needs SIGTERM and SIGINT blocked in every thread (base::BlockStopSignals in main): a watcher
  // takes them as stop requests.
  base::Status Dispatch(std::string_view name, ServiceHandler& handler) override;
  base::Status HoldAwake() override;

 private:
  std::string run_folder_;
  std::string cgroup_file_;
};

}  // namespace pelmor::platform
