/*
 * Carries out the system's part of an install on a machine where /bin/sh runs the update script.
 * Control runs straight down layDownOS: configuration, agent service, warden, update task, icon
 * program, command link and finally the network bridge, with each step returning at the first
 * error. The steps share the paths in d.roots and the installing user, who is recorded in the
 * configuration and as the start user of both services. flushInstall is separate and syncs the
 * whole prefix, so it belongs after the files have been laid.
 */
#include <sys/stat.h>

#include "agent/host/install/install.h"
#include "agent/host/service/install_files.h"
#include "agent/host/service/warden.h"
#include "agent/host/service/warden_program.h"
#include "agent/install/fetcher.h"
#include "agent/selfupdate/layout.h"
#include "base/mkdir_all.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::host {
namespace {

base::Status registerService(platform::ServiceRegistry& registry,
                             const platform::ServiceRegistration& service, const base::Logf& say) {
  // The result's value is true for a new service and false for one that was there already, so a
  // repeated install updates it and changes only the wording reported.
  base::Result<bool> created = registry.CreateOrUpdate(service);
  if (!created) return base::Fail(base::Wrapf(created.error(), "registering {}", service.name));
  say("{} the {} service", *created ? "registering" : "updating", service.name);
  return {};
}

// "staging dir %s has no usable %s: %w".
base::Status layProgram(const std::string& host, std::string_view name, const std::string& to) {
  if (base::Status s = installFile(host + "/" + std::string(name), to, 0755); !s) {
    return base::Fail(base::Wrapf(s.error(), "staging dir {} has no usable {}", host, name));
  }
  return {};
}

}  // namespace

base::Status layDownOS(const base::Context& ctx, InstallDeps& d, const std::string& host,
                       const base::Logf& say) {
  const installRoots& r = d.roots;
  const std::string user = d.accounts.InstallUser();
  configInputs config{.bundle_lines = bundleLines(r),
                      .image = r.Under({"guest-image", kImageName}),
                      .data_disk = r.folder.Join({r.state, "data.img"}),
                      .state_disk = r.folder.Join({r.state, "state.img"}),
                      .environment = d.environment,
                      .backup_folder = {},
                      .install_user = user};
  // The default backup folder is offered only when an installing user is known and
  // PELMOR_BACKUP_DIR is not set in the environment.
  if (!user.empty() && !d.env.Lookup("PELMOR_BACKUP_DIR")) {
    // Passed as a callback so that nothing is created in the user's Documents unless writeConfig
    // asks for it. An empty result says that no default could be made; the callback itself raises
    // no error.
    config.backup_folder = [&d, user]() -> std::optional<std::string> {
      base::Result<std::string> documents = d.accounts.Documents(user);
      if (!documents) return std::nullopt;
      const std::string folder = *documents + "/Pelmor Backup";
      // A folder left by an earlier install gives EEXIST and is used again.
      if (base::Status made = base::Mkdir(folder, 0755); !made && made.error().Errno() != EEXIST) {
        return std::nullopt;
      }
      return folder;
    };
  }
  if (base::Status s = writeConfig(r, config, say); !s) return s;

  const std::string agent = r.AgentProgram();
  platform::ServiceRegistration service{
      .name = std::string(kAgentService),
      .program = agent,
      .argument = "run",
      .display_name = "Pelmor agent",
      .description = "Runs this machine's Pelmor virtual machine and keeps its network",
      .preshutdown = std::chrono::seconds(120),
      .start_user = user};
  // The agent's service comes before the warden's, because the warden's task is to restart the
  // agent.
  if (base::Status s = registerService(d.registry, service, say); !s) return s;

  const std::string warden = r.WardenProgram();
  say("laying the warden at {}", warden);
  // laid carries the first failure of the two steps: if the folder cannot be made, the copy is
  // skipped and the same wrapped error is returned for either.
  base::Status laid = atomicfile::internal::systemFilesystem().mkdirAll(r.Under({"warden"}), 0755);
  // The warden runs the agent's own binary, copied to a separate path and told apart by the
  // -warden argument, so replacing the agent's file later leaves the warden's program unchanged.
  if (laid) laid = installFile(agent, warden, 0755);
  if (!laid) return base::Fail(base::Wrapf(laid.error(), "laying the warden"));
  if (base::Status s =
          registerService(d.registry,
                          {.name = std::string(kWardenService),
                           .program = warden,
                           .argument = "-warden",
                           .display_name = "Pelmor warden",
                           .description = "Restarts the Pelmor agent if it stops responding",
                           .start_user = user},
                          say);
      !s) {
    return s;
  }

  say("installing the agent's update script and its task");
  const std::string launcher = host + "/" + std::string(selfupdate::kLauncherName);
  struct stat st {};
  // Tested ahead of the copy so that a release without the launcher gets this message instead of a
  // copy error. The configuration and both services are already in place by then and stay.
  if (::stat(launcher.c_str(), &st) != 0) {
    return base::Fail(base::Errorf("{} is absent from staging; this release cannot be installed",
                                   selfupdate::kLauncherName));
  }
  const std::string script = r.Under({"agent", selfupdate::kLauncherName});
  // Mode 0644 is enough: the task starts /bin/sh with the script as its argument, so the script
  // needs no execute bit.
  if (base::Status s = installFile(launcher, script, 0644); !s) return s;
  base::Result<bool> task =
      d.registry.CreateOrUpdate({.name = std::string(selfupdate::kDefaultUpdateTask),
                                 .program = "/bin/sh",
                                 .argument = script,
                                 .display_name = "Pelmor update",
                                 .description = "Keeps Pelmor up to date from its release channel",
                                 .task = true});
  if (!task) return base::Fail(base::Wrapf(task.error(), "registering the update task"));

  say("installing the notification-area icon");
  if (base::Status s =
          layProgram(host, selfupdate::kTrayEntry, r.Under({"agent", selfupdate::kTrayEntry}));
      !s) {
    return s;
  }

  // The command line: bin/pelmor, a link to the agent that stays inside the data folder.
  if (base::Status s = atomicfile::internal::systemFilesystem().mkdirAll(r.Under({"bin"}), 0755);
      !s) {
    return s;
  }
  // The target is relative to the link's folder: from /data/bin it leads to /data/agent, and it
  // still resolves if the whole data folder is moved or mounted elsewhere.
  if (base::Status s = relink("../agent/" + std::string(selfupdate::kAgentEntry), r.cli_link); !s) {
    return s;
  }
  // The bridge is built last and its status becomes the result of the whole step, so a failure
  // here is reported with everything above already laid and registered.
  return d.build_bridge(ctx, say);
}

base::Status flushInstall(const installRoots& roots, const base::Logf& say) {
  // Here a running program's file, or one another process holds open, flushes like any other.
  say("flushing the installed files to disk");
  // Starting at the prefix covers what the separate steps laid in agent, warden, bin and
  // guest-image alike.
  return atomicfile::SyncTree(roots.prefix);
}

}  // namespace pelmor::host
