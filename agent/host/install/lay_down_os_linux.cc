/*
 * Runs the Linux part of an install by calling the shared steps in order and adding what differs
 * here: the form of the update task, the command link and the closing bridge step. Each step
 * returns at its first error, so a later one can rely on the earlier ones having succeeded.
 * flushInstall then syncs the prefix to disk as a separate call.
 */
#include "agent/host/install/install.h"
#include "agent/host/install/lay_down_steps.h"
#include "agent/host/service/install_files.h"
#include "agent/selfupdate/layout.h"
#include "shared/atomicfile/atomicfile.h"
#include "shared/atomicfile/filesystem.h"

namespace pelmor::host {

base::Status layDownOS(const base::Context& ctx, InstallDeps& d, const std::string& host,
                       const base::Logf& say) {
  const installRoots& r = d.roots;
  if (base::Status s = writeInstallConfig(d, say); !s) return s;
  if (base::Status s = registerNodeServices(d, say); !s) return s;

  if (base::Status s = installUpdateTask(d, host, say,
                                         [](const std::string& script) {
                                           // Called with the script's installed path, not its
                                           // staging path, so the task keeps working once staging
                                           // is gone. /bin/sh reads the script, which is laid
                                           // without execute bits.
                                           return platform::ServiceRegistration{
                                               .name = std::string(selfupdate::kDefaultUpdateTask),
                                               .program = "/bin/sh",
                                               .argument = script,
                                               .display_name = "Pelmor update",
                                               .description = kUpdateTaskDescription,
                                               .task = true};
                                         });
      !s) {
    return s;
  }

  say("installing the notification-area icon");
  if (base::Status s =
          layProgram(r, host, selfupdate::kTrayEntry, r.Under({"agent", selfupdate::kTrayEntry}));
      !s) {
    return s;
  }

  // The command line: bin/pelmor, a link to the agent that stays inside the data folder.
  if (base::Status s = atomicfile::internal::systemFilesystem().mkdirAll(r.Under({"bin"}), 0755);
      !s) {
    return s;
  }
  // Going through installLink lets a caller's d.links take over this link as it does those for the
  // QEMU and guest trees.
  if (base::Status s =
          installLink(d, "../agent/" + std::string(selfupdate::kAgentEntry), r.cli_link);
      !s) {
    return s;
  }
  return d.build_bridge(ctx, say);
}

base::Status flushInstall(const installRoots& roots, const base::Logf& say) {
  // Here a running program's file, or one another process holds open, flushes like any other.
  say("flushing the installed files to disk");
  return atomicfile::SyncTree(roots.prefix);
}

}  // namespace pelmor::host
