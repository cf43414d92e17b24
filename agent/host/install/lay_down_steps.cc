/*
 * Performs the install steps that the Linux and Windows versions of layDownOS have in common,
 * taking paths, accounts and the service registry from InstallDeps. The functions keep no state
 * between calls; what links them is the files they leave, so the agent program must be laid before
 * registerNodeServices copies it for the warden. What differs by system comes in through the
 * folder layout or, for the update task, through a callback.
 */
#include "agent/host/install/lay_down_steps.h"

#include <sys/stat.h>

#include "agent/host/service/install_files.h"
#include "agent/host/service/warden.h"
#include "agent/host/service/warden_program.h"
#include "agent/selfupdate/layout.h"
#include "base/mkdir_all.h"
#include "shared/atomicfile/filesystem.h"

namespace pelmor::host {
namespace {

base::Status registerService(platform::ServiceRegistry& registry,
                             const platform::ServiceRegistration& service, const base::Logf& say) {
  // CreateOrUpdate answers true when it made the service and false when it changed an existing
  // one, which is why running the install again is not an error.
  base::Result<bool> created = registry.CreateOrUpdate(service);
  if (!created) return base::Fail(base::Wrapf(created.error(), "registering {}", service.name));
  say("{} the {} service", *created ? "registering" : "updating", service.name);
  return {};
}

}  // namespace

base::Status writeInstallConfig(InstallDeps& d, const base::Logf& say) {
  const installRoots& r = d.roots;
  // An empty user is allowed: the configuration is still written, but without a default backup
  // folder.
  const std::string user = d.accounts.InstallUser();
  configInputs config{.bundle_lines = bundleLines(r),
                      .image = r.Under({"guest-image", kImageName}),
                      .data_disk = r.folder.Join({r.state, "data.img"}),
                      .state_disk = r.folder.Join({r.state, "state.img"}),
                      .environment = d.environment,
                      .backup_folder = {},
                      .install_user = user};
  if (!user.empty() && !d.env.Lookup("PELMOR_BACKUP_DIR")) {
    // user is copied into the callback while d is held by reference, so the callback must not be
    // kept beyond the life of the caller's InstallDeps.
    config.backup_folder = [&d, user]() -> std::optional<std::string> {
      base::Result<std::string> documents = d.accounts.Documents(user);
      if (!documents) return std::nullopt;
      const DataFolder& layout = d.roots.folder;
      const std::string folder = layout.Join({*documents, "Pelmor Backup"});
      // The folder is made under its real path even on Windows, where the configuration gets the
      // %DOCUMENTS% form. With Documents at D:\Docs, D:\Docs\Pelmor Backup is created and
      // %DOCUMENTS%\Pelmor Backup is returned.
      if (base::Status made = base::Mkdir(folder, 0755); !made && made.error().Errno() != EEXIST) {
        return std::nullopt;
      }
      // Windows keeps the folder as the agent finds it for whoever runs it: under the install
      // user's Documents, which the configuration reader expands.
      if (layout.windows()) return layout.Join({"%DOCUMENTS%", "Pelmor Backup"});
      return folder;
    };
  }
  return writeConfig(r, config, say);
}

base::Status registerNodeServices(InstallDeps& d, const base::Logf& say) {
  const installRoots& r = d.roots;
  const std::string user = d.accounts.InstallUser();
  const std::string agent = r.AgentProgram();
  // The agent is given 120 seconds of notice before shutdown, while the warden's registration
  // below leaves that field at its default.
  platform::ServiceRegistration service{
      .name = std::string(kAgentService),
      .program = agent,
      .argument = "run",
      .display_name = "Pelmor agent",
      .description = "Runs this machine's Pelmor virtual machine and keeps its network",
      .preshutdown = std::chrono::seconds(120),
      .start_user = user};
  if (base::Status s = registerService(d.registry, service, say); !s) return s;

  const std::string warden = r.WardenProgram();
  say("laying the warden at {}", warden);
  base::Status laid = atomicfile::internal::systemFilesystem().mkdirAll(r.Under({"warden"}), 0755);
  // The copy is taken from the installed agent, not from staging, so the two programs match at
  // install time. It is skipped if the folder could not be made.
  if (laid) laid = installFile(agent, warden, 0755);
  if (!laid) return base::Fail(base::Wrapf(laid.error(), "laying the warden"));
  return registerService(d.registry,
                         {.name = std::string(kWardenService),
                          .program = warden,
                          .argument = "-warden",
                          .display_name = "Pelmor warden",
                          .description = "Restarts the Pelmor agent if it stops responding",
                          .start_user = user},
                         say);
}

base::Status installUpdateTask(
    InstallDeps& d, const std::string& host, const base::Logf& say,
    const std::function<platform::ServiceRegistration(const std::string& script)>& task) {
  say("installing the agent's update script and its task");
  const std::string launcher = d.roots.folder.Join({host, selfupdate::kLauncherName});
  struct stat st {};
  // A missing launcher stops the install before an existing script is overwritten or the task is
  // changed.
  if (::stat(launcher.c_str(), &st) != 0) {
    return base::Fail(base::Errorf("{} is absent from staging; this release cannot be installed",
                                   selfupdate::kLauncherName));
  }
  const std::string script = d.roots.Under({"agent", selfupdate::kLauncherName});
  if (base::Status s = installFile(launcher, script, 0644); !s) return s;
  // `task` is called only after the script is in place and gets its final path, so the registered
  // task does not name a file that failed to copy. Whether the task was created or updated is not
  // reported.
  base::Result<bool> made = d.registry.CreateOrUpdate(task(script));
  if (!made) return base::Fail(base::Wrapf(made.error(), "registering the update task"));
  return {};
}

base::Status layProgram(const installRoots& roots, const std::string& host, std::string_view name,
                        const std::string& to) {
  // Adds the staging folder and the program's name to the copy's error, so that the message points
  // at an incomplete release.
  if (base::Status s = installFile(roots.folder.Join({host, name}), to, 0755); !s) {
    return base::Fail(base::Wrapf(s.error(), "staging dir {} has no usable {}", host, name));
  }
  return {};
}

}  // namespace pelmor::host
