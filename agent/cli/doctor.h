// The verb `doctor`: the machine's own live rows and the agent's, in one pasteable report.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "agent/platform/service_control.h"
#include "agent/reportcard/check.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "shared/api/directive.h"

namespace pelmor::cli {

// How long the agent has to answer.
inline constexpr base::Duration kDoctorWait = std::chrono::seconds(30);

// The agent service's state in the service manager's words: "active", "activating",
// "deactivating", "inactive" (stopped cleanly), "failed" (stopped otherwise) or "unknown".
std::string agentUnitState(platform::ServiceControl* services);

// The agent's rows: its own, after one that says it answered, or one FAIL row that says why not.
std::vector<reportcard::Check> agentChecks(const base::Result<api::DirectiveOutcome>& outcome,
                                           const std::string& unit_state);

// The rows and the result line; 1 when a row failed.
int printDoctor(std::ostream& out, const std::vector<reportcard::Check>& rows);

}  // namespace pelmor::cli
