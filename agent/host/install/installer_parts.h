// What both systems' installers do alike: the environment the install records, the stop of the
// node installed here, and the wait for the installed agent.
#pragma once

#include <functional>

#include "agent/host/core/config.h"
#include "agent/host/core/data_folder.h"
#include "agent/host/install/install_command.h"
#include "agent/host/install/install_config.h"
#include "agent/host/install/uninstall.h"
#include "agent/host/service/node_services.h"
#include "agent/nic/bridge.h"
#include "agent/nic/inventory.h"

namespace pelmor::host {

// This process's environment, as name and value pairs.
Environ processEnviron();

// The node installed in `folder` stopped through its services (stopNode with its QMP socket).
base::Status stopInstalled(const base::Context& ctx, const DataFolder& folder,
                           const base::Logf& say);

// The uninstall's stop of the node: the agent asked over its admin socket, else its services
// stopped and the guest powered off (Stop, falling back to stopNode). `cfg` and `node` outlive it.
std::function<base::Status(const base::Context&, const base::Logf&)> uninstallStop(
    const Config& cfg, NodeServices& node);

// The node's services, which the uninstall needs before it removes anything.
base::Result<NodeServices> uninstallNode(const DataFolder& folder);

// What the uninstall works on that both systems give alike: the installed node, its services'
// registrations, the processes, and the host's bridges. The TAP driver's removal and the Windows
// fields are the caller's. Every reference outlives the result.
UninstallDeps uninstallDeps(const Config& cfg, const installRoots& roots, NodeServices& node,
                            platform::ServiceRegistry& registry, platform::ProcessTable& processes,
                            nic::Inventory& inventory, nic::Bridges& bridges);

// InstallWait over the agent's service log and program in `folder`.
base::Status installWaitFor(const base::Context& ctx, const DataFolder& folder,
                            const base::Logf& say);

}  // namespace pelmor::host
