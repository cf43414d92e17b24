// The agent's and the warden's services on this machine, as the update run, the command line
// and the install drive them; and the start of both.
#pragma once

#include <memory>
#include <string>

#include "agent/host/core/data_folder.h"
#include "agent/host/service/warden_program.h"
#include "agent/platform/service_control.h"
#include "agent/platform/unit_runner.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace pelmor::host {

struct NodeServices {
  std::unique_ptr<platform::UnitRunner> units;
  std::unique_ptr<platform::ServiceControl> control;
  WardenPrograms programs;
  // The agent service's own (capped) log.
  std::string agent_log;
};

// This install's services: on Linux `pelmor-agent` is the layout's agent with `run` and
// `pelmor-warden` the warden's copy with `-warden`, each a unit of the install's cgroup tree.
base::Result<NodeServices> OpenNodeServices(const DataFolder& folder);

// Starts the agent's service and waits until it runs, then makes sure the warden runs, bringing
// its program in line with the agent's only when the agent started. A warden failure is only
// logged; the agent's start decides the result.
base::Status StartAgent(const base::Context& ctx, NodeServices& services, const base::Logf& logf);

}  // namespace pelmor::host
