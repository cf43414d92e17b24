// Services on Linux. A service is a program registered by name that runs as the unit
// "<name>.service" of a CgroupUnitRunner, so that a restarted agent, or the warden in its own
// process, finds it again by name. The unit says whether it runs; a program that reports its
// status (as a Windows service does to its service manager) refines that through a status file in
// the run folder: start-pending while it starts, stop-pending while it stops, and its exit codes
// once it has stopped.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/platform/cgroup_unit_runner.h"
#include "agent/platform/service_control.h"
#include "base/error.h"

namespace pelmor::platform {

// The exit code of a service whose process ended without reporting its stop
// (ERROR_PROCESS_ABORTED).
inline constexpr uint32_t kExitProcessAborted = 1067;

// The status file of the service `name` in `run_folder`.
std::string ServiceStatusPath(std::string_view run_folder, std::string_view name);
// A reporting program's own status: its state and process id, once stopped its exit codes, and
// while it starts or stops its checkpoint, wait hint (ms) and the controls it accepts. The file is
// replaced atomically, so a reader sees one whole report.
base::Status ReportServiceStatus(std::string_view run_folder, std::string_view name,
                                 const ServiceStatus& status);

struct ServiceProgram {
  std::vector<std::string> argv;
  // The program reports its status (ReportServiceStatus): it counts as start-pending from its
  // start until its first report. A program that reports nothing runs while it has processes.
  bool reports_status = false;
  // The service manager's failure actions: after an exit that is not 0 (a crash, a kill, an
  // error exit) the program starts again kServiceRestartDelay later, every time; a clean exit or
  // a stop ends it. While it waits it reads as start-pending without a process, and a stop then
  // ends the wait: no start follows.
  bool restarts_on_failure = false;
  // The network namespace it runs in (a /run/netns path); empty: the starter's own.
  std::string network_namespace{};
};

class LinuxServiceControl final : public ServiceControl {
 public:
  using Programs = std::map<std::string, ServiceProgram, std::less<>>;

  // The services are `programs`; their status files and output ("<name>.out") lie in
  // `run_folder`, their units in `units`.
  LinuxServiceControl(std::string run_folder, CgroupUnitRunner& units, Programs programs);

  base::Result<std::unique_ptr<Service>> Open(std::string_view name, ServiceAccess access) override;
  // SIGKILL: the process gets no chance to clean up, as with TerminateProcess. Only a process
  // of one of the services' units is ended; any other id answers "no such process".
  base::Status EndProcess(uint32_t pid) override;

 private:
  class LinuxService;
  std::string run_folder_;
  CgroupUnitRunner& units_;
  Programs programs_;
};

}  // namespace pelmor::platform
