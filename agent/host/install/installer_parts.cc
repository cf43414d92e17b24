/*
 * Gathers the pieces that an installer puts together for a node: its environment, its stop, the
 * uninstall's dependencies and the wait. An uninstall first opens the node's services with
 * uninstallNode, then passes them to uninstallDeps, which builds the stop through uninstallStop.
 * These results hold references to the caller's objects instead of owning them, so the caller
 * keeps the objects in place until the uninstall has returned.
 */
#include "agent/host/install/installer_parts.h"

#include <cstdlib>
#include <iostream>

#include "agent/host/core/config.h"
#include "agent/host/install/install_wait.h"
#include "agent/host/install/uninstall.h"
#include "agent/host/service/node_services.h"
#include "agent/host/service/services.h"
#include "agent/host/service/stop.h"
#include "agent/host/service/warden.h"

#ifndef _WIN32
// POSIX leaves it to the program to declare this variable.
extern char** environ;
#endif

namespace pelmor::host {

Environ processEnviron() {
  Environ out;
  // The array itself can be null, for instance after glibc's clearenv.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv = *e;
    // Searching from index 1 lets a leading "=" belong to the name: "=C:=C:\x" gives "=C:" and
    // "C:\x". Later ones stay in the value, so "A=b=c" gives "A" and "b=c".
    size_t eq = kv.find('=', 1);  // Windows keeps its drives' folders as "=C:=C:\..."
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

base::Status stopInstalled(const base::Context& ctx, const DataFolder& folder,
                           const base::Logf& say) {
  base::Result<NodeServices> node = OpenNodeServices(folder);
  if (!node) return base::Fail(node.error());
  ProcessEnvironment env;
  const Config cfg = ConfigFromEnv(env, folder);
  return stopNode(ctx, *node->control, *node->units, cfg.qmp_sock, say);
}

std::function<base::Status(const base::Context&, const base::Logf&)> uninstallStop(
    const Config& cfg, NodeServices& node) {
  return [&cfg, &node](const base::Context& ctx, const base::Logf& say) {
    // The fallback is handed over as a function, so stopNode runs only if Stop calls it, and under
    // the context that Stop passes.
    return Stop(
        cfg, ctx, say,
        [&](const base::Context& c) {
          return stopNode(c, *node.control, *node.units, cfg.qmp_sock, say);
        },
        *node.control);
  };
}

base::Result<NodeServices> uninstallNode(const DataFolder& folder) {
  base::Result<NodeServices> node = OpenNodeServices(folder);
  // The wrapped message promises that nothing was removed, so this call has to come before any
  // removal.
  if (!node) {
    return base::Fail(base::Wrapf(
        node.error(), "stopping pelmor -- nothing was removed; fix that and run this again"));
  }
  return node;
}

UninstallDeps uninstallDeps(const Config& cfg, const installRoots& roots, NodeServices& node,
                            platform::ServiceRegistry& registry, platform::ProcessTable& processes,
                            nic::Inventory& inventory, nic::Bridges& bridges) {
  // The bridge and TAP callbacks act when called, not now, so tap_installed reports the state at
  // that moment.
  return UninstallDeps{.cfg = cfg,
                       .roots = roots,
                       .services = *node.control,
                       .registry = registry,
                       .processes = processes,
                       .units = *node.units,
                       .stop = uninstallStop(cfg, node),
                       .destroy_bridge =
                           [&bridges](const base::Context& c, const nic::Offload& record) {
                             return bridges.DestroyBridge(c, record);
                           },
                       .tap_installed = [&inventory] { return inventory.TapInstalled(); },
                       .remove_tap_driver = {}};
}

base::Status installWaitFor(const base::Context& ctx, const DataFolder& folder,
                            const base::Logf& say) {
  base::OsCommandRunner runner;
  // The link goes to standard output, apart from the messages given through `say`. The clock is
  // left at its default, the real one.
  InstallWaitDeps d{.agent_log = serviceLogPath(folder, kAgentService),
                    .agent_program = installRoots::For(folder).AgentProgram(),
                    .runner = runner,
                    .out = std::cout};
  return InstallWait(ctx, d, say);
}

}  // namespace pelmor::host
