// The status records the agent's and the warden's services send to the service manager, and
// `stopping`, which reports stop-pending while a service's stop work runs.
#pragma once

#include <cstdint>
#include <functional>

#include "agent/platform/service_host.h"
#include "base/time.h"

namespace pelmor::host {

// The agent's stop-pending checkpoint rises this often.
inline constexpr base::Duration kStopCheckpointEvery = std::chrono::seconds(5);

// The rows of the status table: state, accepted controls, checkpoint, wait hint (ms).
platform::ServiceStatus agentStarting();
platform::ServiceStatus agentReady();
platform::ServiceStatus agentStopping(uint32_t check_point);
platform::ServiceStatus wardenStarted();
platform::ServiceStatus wardenStopping();

// Runs `work` in a task of its own and reports stop-pending (checkpoint 1, one more every
// `every`) until it returns; an interrogate is answered with the current stop-pending status,
// every other request ignored. No bound of its own: the work's own budgets bound it.
void stopping(platform::ServiceSession& session, const std::function<void()>& work,
              base::Duration every = kStopCheckpointEvery);

}  // namespace pelmor::host
