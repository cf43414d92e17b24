/*
 * Builds the install, install-wait and uninstall operations for Windows, filling the dependencies
 * of Install and Uninstall from the caller's seams or, where those are empty, from this machine.
 * Nothing is opened while the operations are being built: each run of install or uninstall makes
 * its own layers object and takes its services and process table from it. The dependency structs
 * hold references and by-reference lambdas into that run's locals, so they are valid only until
 * Install or Uninstall returns.
 */
#include "agent/host/core/config.h"
#include "agent/host/install/install.h"
#include "agent/host/install/install_bridge.h"
#include "agent/host/install/installer.h"
#include "agent/host/install/installer_parts.h"
#include "agent/host/install/registry_entries.h"
#include "agent/host/install/shortcut.h"
#include "agent/host/install/uninstall.h"
#include "agent/host/install/uninstall_windows.h"
#include "agent/host/service/node_services.h"
#include "agent/host/service/stop.h"
#include "agent/nic/bridge.h"
#include "agent/nic/inventory.h"
#include "agent/platform/scm_service_registry.h"
#include "base/registry/registry.h"

namespace pelmor::host {
namespace {

// The host's network as the install and the uninstall change it: the household's adapter and
// the TAP adapter its driver's setup made, bridged.
struct hostNetwork {
  explicit hostNetwork(std::unique_ptr<SystemNetwork> made) : system(std::move(made)) {}
  // Members are constructed in this order: the inventory takes its adapters from system, and the
  // bridges take the inventory and system's tool. Moving system below them would have them use a
  // pointer not yet set.
  std::unique_ptr<SystemNetwork> system;
  nic::Inventory inventory{system->adapters()};
  nic::Bridges bridges{inventory, system->tool()};
};

// The seams, this machine's own where the caller left them empty.
struct layers {
  // os is declared before runner and runner before seams, so the fallback exists when the
  // reference binds to it, and s.runner is read before s is moved from.
  layers(InstallerSeams s, const installRoots& roots)
      : runner(s.runner != nullptr ? *s.runner : os), seams(std::move(s)) {
    if (!seams.network) {
      seams.network = [](base::CommandRunner& r) {
        ProcessEnvironment env;
        return thisSystemNetwork(r, env);
      };
    }
    // The update task's definition goes through a file in the run folder.
    if (!seams.services) {
      // The lambda keeps this to reach runner when it is called, but copies the run folder, since
      // the roots argument need not outlive the constructor.
      seams.services = [this, run = roots.run] {
        return std::make_unique<platform::ScmServiceRegistry>(runner, run);
      };
    }
    if (!seams.processes) {
      seams.processes = [] { return std::make_unique<platform::WindowsProcessTable>(); };
    }
    if (!seams.accounts) seams.accounts = [] { return platform::ThisMachineAccounts(""); };
    if (!seams.shell_link) seams.shell_link = platform::NewShellLink;
  }
  // The default services seam holds a pointer to this object, so a copy would carry a lambda still
  // tied to the original.
  layers(const layers&) = delete;
  layers& operator=(const layers&) = delete;
  // Opens a new network on each call. The result is constructed directly in the caller's variable,
  // so references between its members stay good.
  hostNetwork network() { return hostNetwork(seams.network(runner)); }
  base::Status writeStartMenuEntry(const shortcutSpec& spec) {
    base::Result<std::unique_ptr<platform::ShellLink>> link = seams.shell_link();
    if (!link) return base::Fail(link.error());
    return writeShortcut(**link, spec);
  }

  base::OsCommandRunner os;
  base::CommandRunner& runner;
  InstallerSeams seams;
};

}  // namespace

InstallerOps ThisMachineInstaller(const DataFolder& folder) {
  return ThisMachineInstaller(folder, {});
}

InstallerOps ThisMachineInstaller(const DataFolder& folder, InstallerSeams seams) {
  InstallerOps ops;
  // folder and seams are captured by value, so the operation outlives this function's arguments. A
  // runner given in the seams is held by pointer and must live as long as the operation is used.
  ops.install = [folder, seams](const base::Context& ctx, const base::Logf& say,
                                const base::Logf& log) -> base::Status {
    const installRoots roots = installRoots::For(folder);
    layers l(seams, roots);
    ProcessEnvironment env;
    std::unique_ptr<platform::ServiceRegistry> services = l.seams.services();
    std::unique_ptr<platform::AccountInfo> accounts = l.seams.accounts();
    std::unique_ptr<platform::ProcessTable> processes = l.seams.processes();
    registry::Registry& reg = registry::SystemRegistry();
    InstallDeps d{
        .roots = roots,
        .env = env,
        .environment = processEnviron(),
        .runner = l.runner,
        .registry = *services,
        .accounts = *accounts,
        .processes = *processes,
        .stop_node = [&](const base::Context& c,
                         const base::Logf& s) { return stopInstalled(c, folder, s); },
        .build_bridge = [&](const base::Context& c, const base::Logf& s) -> base::Status {
          // The network is opened when this step runs, not when d is filled, so it comes after the
          // install steps before it. It lasts for this one call, as long as b's references need
          // it.
          hostNetwork net = l.network();
          bridgeDeps b{.inventory = net.inventory,
                       .bridges = net.bridges,
                       .named = env.Get("PELMOR_NIC"),
                       .disable_stp = [&reg] { return disableBridgeSTA(reg); }};
          return buildBridge(c, roots, b, s);
        },
        .windows_registry = &reg,
        .write_shortcut = [&l](const shortcutSpec& s) { return l.writeStartMenuEntry(s); },
        .links = l.seams.links};
    return Install(ctx, d, say, log);
  };
  ops.install_wait = [folder](const base::Context& ctx, const base::Logf& say) {
    return installWaitFor(ctx, folder, say);
  };
  ops.uninstall = [folder, seams](const base::Context& ctx, bool delete_data,
                                  const base::Logf& report, const base::Logf&) -> base::Status {
    layers l(seams, installRoots::For(folder));
    ProcessEnvironment env;
    const Config cfg = ConfigFromEnv(env, folder);
    // A node that cannot be worked out ends the run here, before the network is opened and
    // Uninstall is called.
    base::Result<NodeServices> node = uninstallNode(folder);
    if (!node) return base::Fail(node.error());
    std::unique_ptr<platform::ServiceRegistry> services = l.seams.services();
    std::unique_ptr<platform::ProcessTable> processes = l.seams.processes();
    // Opened up front, unlike in install, because uninstallDeps takes the inventory and bridges
    // themselves. net has to last until Uninstall returns.
    hostNetwork net = l.network();
    UninstallDeps d = uninstallDeps(cfg, installRoots::For(folder), *node, *services, *processes,
                                    net.inventory, net.bridges);
    d.runner = &l.runner;
    d.windows_registry = &registry::SystemRegistry();
    d.start_after_exit = startAfterExit;
    // The lambda refers to the very d that stores it, so a copy of d would still call back into
    // this one.
    d.remove_tap_driver = [&d](const base::Context& c, const base::Logf& log) {
      return removeTapDriverPackage(c, d, log);
    };
    return Uninstall(ctx, d, delete_data, report);
  };
  return ops;
}

}  // namespace pelmor::host
