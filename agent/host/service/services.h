// The two services of an install and the faces of pelmor-agent that run as them: the agent
// (`run` under the service manager) and the warden (`-warden`). Each logs to its capped log in
// the data folder's "log" folder. On Linux the services are units of the install's unit tree
// (unitTree) whose status files lie in the run folder; on Windows they are the service manager's.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "agent/host/core/data_folder.h"
#include "agent/host/core/environment.h"
#include "agent/host/service/warden_program.h"
#include "agent/platform/linux_service_control.h"
#include "agent/platform/service_control.h"
#include "agent/platform/service_host.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace pelmor::host {

// Where this install keeps the agent (the installed-version layout's entry) and the warden's copy.
WardenPrograms installedPrograms(const DataFolder& folder);
// The Linux programs of the services pelmor-agent and pelmor-warden; both report their own
// status, so a program that exits before it says it runs never reads as started.
platform::LinuxServiceControl::Programs hostServicePrograms(const DataFolder& folder);
// Where the services' status files lie.
std::string serviceRunFolder(const DataFolder& folder);
// A service's own capped log: log/NAME.log in the data folder.
std::string serviceLogPath(const DataFolder& folder, std::string_view name);
// This install's service control: the units of its unit tree.
base::Result<std::unique_ptr<platform::ServiceControl>> connectServices(const DataFolder& folder);
// This install's service host.
std::unique_ptr<platform::ServiceHost> thisServiceHost(const DataFolder& folder);

// The agent's run as the console and the service both start it, with the log they give.
using RunHost = std::function<base::Status(const base::Context&, const base::Logf&)>;

// The log of the agent run in a console: each line on `console` and in the service's own capped
// log (log/pelmor-agent.log), so that `pelmor logs` reads either kind of run; the console alone
// (said there) when that log cannot be opened.
base::Logf consoleRunLog(const DataFolder& folder, const base::Logf& console);

// Not under the service manager: false at once. Under it: runs the agent service (its log in
// log/pelmor-agent.log, or `console` when that cannot be opened) and returns true once it ended.
bool runService(platform::ServiceHost& host, const DataFolder& folder, const RunHost& run_host,
                const base::Logf& console);

// The warden's face: 2 with a line on `err` outside the service manager; otherwise the warden
// service, checking every `tick` (log/pelmor-warden.log), and 0, or 1 when the dispatcher fails.
int runWarden(platform::ServiceHost& host, const DataFolder& folder, base::Duration tick,
              std::ostream& err, const base::Logf& console);

}  // namespace pelmor::host
