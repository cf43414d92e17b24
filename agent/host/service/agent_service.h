// The agent's service handler: reports start-pending until the run signals readiness, then
// running; a stop ends the run and leaves the guest running for the next agent, a machine
// shutdown ends it with kErrShutdown so that the guest is powered off, and a resume from sleep
// powers the guest off for a clean restart.
#pragma once

#include <functional>
#include <string>

#include "agent/host/service/service_status.h"
#include "agent/platform/service_host.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace pelmor::host {

// Powers the guest at a QMP socket off, within a grace (platform::ShutdownVM).
using ShutdownGuest =
    std::function<base::Status(const base::Context&, const std::string&, base::Duration)>;

struct AgentServiceDeps {
  platform::ServiceHost& host;
  // The agent's run (runHost), under the service's run context.
  std::function<base::Status(const base::Context&)> run_host;
  // Ends once the run has signalled readiness (Readied).
  base::Context readied;
  std::string qmp_sock;
  ShutdownGuest shutdown_guest;
  base::Logf logf;
  base::Duration checkpoint_every = kStopCheckpointEvery;
};

// How long the guest has to power off after a resume, and the whole task's bound.
inline constexpr base::Duration kResumeGrace = std::chrono::seconds(60);
inline constexpr base::Duration kResumeBound = std::chrono::seconds(75);

class agentService final : public platform::ServiceHandler {
 public:
  explicit agentService(AgentServiceDeps deps) : d_(std::move(deps)) {}
  uint32_t Execute(platform::ServiceSession& session) override;

 private:
  AgentServiceDeps d_;
};

}  // namespace pelmor::host
