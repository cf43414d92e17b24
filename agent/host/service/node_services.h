// The agent's and the warden's services on this machine, as the update run, the command line
// and the install drive them; and the start of both.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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
// `pelmor-warden` the warden's copy with `-warden`, each a unit of the install's cgroup tree; on
// Windows the service manager's services of those names, and the units job objects.
base::Result<NodeServices> OpenNodeServices(const DataFolder& folder);

// Starts the agent's service and waits until it runs, then makes sure the warden runs, bringing
// its program in line with the agent's only when the agent started. A warden failure is only
// logged; the agent's start decides the result.
base::Status StartAgent(const base::Context& ctx, NodeServices& services, const base::Logf& logf);

// The node's services opened by the first question or change that needs them, so that a program
// that may never ask touches no service layer. An open that fails (no install here yet, or no
// rights) fails that call with its reason and is tried again at the next. Thread-safe.
class NodeServicesOnDemand final : public platform::ServiceControl {
 public:
  explicit NodeServicesOnDemand(DataFolder folder) : folder_(std::move(folder)) {}

  base::Result<NodeServices*> get();
  base::Result<std::unique_ptr<platform::Service>> Open(std::string_view name,
                                                        platform::ServiceAccess access) override;
  base::Status EndProcess(uint32_t pid) override;

 private:
  const DataFolder folder_;
  std::mutex mu_;
  std::optional<NodeServices> node_;
};

}  // namespace pelmor::host
