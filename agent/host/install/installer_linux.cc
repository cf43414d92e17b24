#include <unistd.h>

#include "agent/host/core/config.h"
#include "agent/host/install/install.h"
#include "agent/host/install/install_bridge.h"
#include "agent/host/install/installer.h"
#include "agent/host/install/installer_parts.h"
#include "agent/host/install/uninstall.h"
#include "agent/host/service/node_services.h"
#include "agent/host/service/services.h"
#include "agent/host/service/stop.h"
#include "agent/host/service/warden.h"
#include "agent/nic/linux_inventory.h"
#include "agent/nic/linux_link_tool.h"
#include "agent/platform/linux_service_registry.h"

namespace pelmor::host {
namespace {

// The host's network as the install and the uninstall change it.
struct hostNetwork {
  base::OsCommandRunner runner;
  nic::LinuxInventory platform;
  nic::Inventory inventory{platform};
  nic::LinuxLinkTool tool{runner, platform};
  nic::Bridges bridges{inventory, tool};
};

// The uninstall takes the bridge away in its own network namespace: it must run in the one the
// node's services were installed in, or it would leave their bridge and touch another's links.
base::Status sameNetworkNamespace(const installRoots& roots) {
  base::Result<std::string> installed =
      platform::RegisteredNetworkNamespace(roots.unit_dir, kAgentService);
  if (!installed) return {};  // no registration: nothing of the network to take away here
  // A namespace that is gone took its links with it.
  if (!installed->empty() && ::access(installed->c_str(), F_OK) != 0) return {};
  base::Result<std::string> here = platform::CurrentNetworkNamespace();
  if (here && *here == *installed) return {};
  const std::string where = installed->empty() ? "the machine's own network namespace"
                                               : "the network namespace " + *installed;
  return base::Fail(base::Errorf(
      "pelmor was installed in {}: run the uninstall there -- nothing was removed", where));
}

}  // namespace

InstallerOps ThisMachineInstaller(const DataFolder& folder) {
  InstallerOps ops;
  ops.install = [folder](const base::Context& ctx, const base::Logf& say,
                         const base::Logf& log) -> base::Status {
    ProcessEnvironment env;
    base::OsCommandRunner runner;
    const installRoots roots = installRoots::For(folder);
    // The services start where the install runs, whoever starts them later.
    base::Result<std::string> netns = platform::CurrentNetworkNamespace();
    if (!netns) return base::Fail(netns.error());
    platform::LinuxServiceRegistry registry(roots.unit_dir, *netns);
    platform::LinuxAccountInfo accounts(env.Get("SUDO_UID"));
    platform::LinuxProcessTable processes;
    InstallDeps d{.roots = roots,
                  .env = env,
                  .environment = processEnviron(),
                  .runner = runner,
                  .registry = registry,
                  .accounts = accounts,
                  .processes = processes,
                  .stop_node = [&](const base::Context& c,
                                   const base::Logf& s) { return stopInstalled(c, folder, s); },
                  .build_bridge = [&](const base::Context& c, const base::Logf& s) -> base::Status {
                    hostNetwork net;
                    // The guest's TAP adapter is ours to make here, as the TAP driver's setup makes
                    // it on Windows.
                    if (!net.inventory.TapInstalled()) {
                      if (base::Status made = net.tool.CreateTap(c, nic::kTapName); !made)
                        return made;
                    }
                    bridgeDeps b{.inventory = net.inventory,
                                 .bridges = net.bridges,
                                 .named = env.Get("PELMOR_NIC")};
                    return buildBridge(c, roots, b, s);
                  }};
    return Install(ctx, d, say, log);
  };
  ops.install_wait = [folder](const base::Context& ctx, const base::Logf& say) {
    return installWaitFor(ctx, folder, say);
  };
  ops.uninstall = [folder](const base::Context& ctx, bool delete_data, const base::Logf& report,
                           const base::Logf& log) -> base::Status {
    (void)log;
    ProcessEnvironment env;
    const Config cfg = ConfigFromEnv(env, folder);
    if (base::Status s = sameNetworkNamespace(installRoots::For(folder)); !s) return s;
    base::Result<NodeServices> node = uninstallNode(folder);
    if (!node) return base::Fail(node.error());
    const installRoots roots = installRoots::For(folder);
    platform::LinuxServiceRegistry registry(roots.unit_dir);
    platform::LinuxProcessTable processes;
    hostNetwork net;
    UninstallDeps d =
        uninstallDeps(cfg, roots, *node, registry, processes, net.inventory, net.bridges);
    // The TAP adapter here is the kernel's: nothing but the marker to take away.
    d.remove_tap_driver = [&](const base::Context&, const base::Logf&) -> base::Status {
      const std::string marker = folder.Join({cfg.StateDir(), "tap-installed"});
      if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
        return base::Fail(base::Error::FromErrno(errno, "remove", marker));
      }
      return {};
    };
    return Uninstall(ctx, d, delete_data, report);
  };
  return ops;
}

}  // namespace pelmor::host
