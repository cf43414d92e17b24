/*
 * Connects the agent's and the warden's programs to a service host and decides where each of them
 * logs. runService and runWarden first ask the host whether they run as their service, then open
 * the log, build the service object and hand it to Dispatch, which drives it. The paths of
 * programs, logs and the run folder are derived here from the data folder, so that callers agree
 * on them.
 */
#include "agent/host/service/services.h"

#include <ostream>

#include "agent/host/core/beat.h"
#include "agent/host/core/config.h"
#include "agent/host/service/agent_service.h"
#include "agent/host/service/capped_log.h"
#include "agent/host/service/ready.h"
#include "agent/host/service/warden.h"
#include "agent/host/service/warden_program.h"
#include "agent/host/service/warden_service.h"
#include "agent/platform/qmp.h"
#include "agent/selfupdate/layout.h"

namespace pelmor::host {
namespace {

// The service's capped log, or the console's log when it cannot be opened.
base::Logf serviceLog(const DataFolder& folder, std::string_view name, const base::Logf& console) {
  auto log = openCappedLog(serviceLogPath(folder, name));
  if (!log) return console;
  return cappedLogf(std::move(*log));
}

}  // namespace

base::Logf consoleRunLog(const DataFolder& folder, const base::Logf& console) {
  auto log = openCappedLog(serviceLogPath(folder, kAgentService));
  if (!log) {
    console("host agent: {}; this run logs to the console only", log.error());
    return console;
  }
  const base::Logf capped = cappedLogf(std::move(*log));
  // Both loggers are captured by value, so the returned one outlives this call. The line is passed
  // as an argument to "{}", since braces inside it would otherwise be read as a format.
  return base::Logf([console, capped](std::string_view line) {
    console("{}", line);
    capped("{}", line);
  });
}

WardenPrograms installedPrograms(const DataFolder& folder) {
  return {.agent = folder.Under({"agent", std::string(selfupdate::kAgentEntry)}),
          .warden = folder.Under({"warden", "pelmor-warden.exe"})};
}

std::string serviceRunFolder(const DataFolder& folder) { return folder.Under({"run"}); }

std::string serviceLogPath(const DataFolder& folder, std::string_view name) {
  return folder.Under({"log", std::string(name) + ".log"});
}

bool runService(platform::ServiceHost& host, const DataFolder& folder, const RunHost& run_host,
                const base::Logf& console) {
  if (!host.IsService(kAgentService)) return false;
  // Opened only after the check above, so a console run does not touch the service's log here.
  const base::Logf logf = serviceLog(folder, kAgentService, console);
  // The callbacks refer to this call's locals and parameters, so they are valid only until
  // Dispatch returns.
  agentService service({.host = host,
                        .run_host = [&](const base::Context& ctx) { return run_host(ctx, logf); },
                        .readied = Readied(),
                        .qmp_sock = ConfigFromEnv().qmp_sock,
                        .shutdown_guest = platform::ShutdownVM,
                        .logf = logf});
  if (base::Status s = host.Dispatch(kAgentService, service); !s) {
    logf("service: {}", s.error());
  }
  // True says that this process was the service, even when the dispatcher failed; the caller must
  // not go on to a console run.
  return true;
}

int runWarden(platform::ServiceHost& host, const DataFolder& folder, base::Duration tick,
              std::ostream& err, const base::Logf& console) {
  if (!host.IsService(kWardenService)) {
    err << "pelmor: -warden runs only as the " << kWardenService << " service\n";
    return 2;
  }
  const base::Logf logf = serviceLog(folder, kWardenService, console);
  wardenService service(
      [&](const base::Context& ctx) {
        // The warden gets functions that open the beat event and the service control, not the
        // opened objects, so it chooses when to open them and handles their errors itself.
        return Warden(
            ctx, [&] { return OpenBeatEvent(beatEventPath(folder)); },
            [&] { return connectServices(folder); }, logf, base::RealClock(), tick);
      },
      logf);
  if (base::Status s = host.Dispatch(kWardenService, service); !s) {
    logf("warden service: {}", s.error());
    // Only a dispatcher failure gives 1. A watch that ends with an error reaches the service
    // manager as the service's exit code, and this still returns 0.
    return 1;
  }
  return 0;
}

}  // namespace pelmor::host
