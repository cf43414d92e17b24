// Stopping and starting the agent: the agent's way out when a stop was asked of it (the guest
// powered off cleanly), and the client's stop and start as the command line and the uninstaller
// use them.
#pragma once

#include <functional>

#include "agent/host/core/config.h"
#include "agent/platform/service_control.h"
#include "agent/platform/unit_runner.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace pelmor::host {

// How long the guest has to power off on the agent's way out.
inline constexpr base::Duration kShutDownBudget = std::chrono::seconds(105);
// How long the client waits for the agent's service to stop, and how often it asks.
inline constexpr base::Duration kStopWait = std::chrono::seconds(135);
inline constexpr base::Duration kStopPoll = std::chrono::milliseconds(500);
// How long a running agent has to answer the stop: one whose door accepts while its loop is
// wedged counts as not answering.
inline constexpr base::Duration kStopAnswerBound = std::chrono::seconds(30);

// Powers the guest off through QMP at QMPSock, within kShutDownBudget (beating meanwhile when
// the configuration has a beat). `ctx` is the agent's cancelled one: only its values are kept.
// Failures are logged; the agent ends either way.
void shutDown(const Config& cfg, const base::Context& ctx, platform::UnitRunner& units,
              const base::Logf& logf);

// The service manager's stop (the warden, the agent, then the guest's power-off), and the
// start of the agent's service and its warden; both come with the installer.
using StopNode = std::function<base::Status(const base::Context&)>;
using AgentStarter = std::function<base::Status(const base::Context&)>;

// Asks the running agent to stop and waits until its service has stopped; when nothing answers
// on the admin socket, stops through the service manager with `stopNode`. `say` shows the user
// one line. A permission error on the socket is returned as it is.
base::Status Stop(const Config& cfg, const base::Context& ctx, const base::Logf& say,
                  const StopNode& stopNode, platform::ServiceControl& services,
                  base::Clock& clock = base::RealClock());

// Waits up to kStopWait for the agent to have stopped: no agent holds `folder`'s lock (it holds it
// until the guest is off), and its service has stopped, cleanly or not.
base::Status waitStopped(const base::Context& ctx, platform::ServiceControl& services,
                         base::Clock& clock, const DataFolder& folder);

// Starts the agent's service and its warden with `startAgent`, telling the user; refused while an
// agent runs on `folder`, as a service or in a console.
base::Status Start(const base::Context& ctx, const base::Logf& say, const AgentStarter& startAgent,
                   const DataFolder& folder);

namespace internal {
base::Status stop(const Config& cfg, const base::Context& ctx, const base::Logf& say,
                  const StopNode& stopNode, platform::ServiceControl& services, base::Clock& clock,
                  base::Duration answer_bound);
}  // namespace internal

}  // namespace pelmor::host
