/*
 * Brings a signed release into a staging folder, verifies and unpacks it there, and only then
 * stops the installed node and lays the new files down. Install runs these steps in order and
 * returns early on most failures, so a bad keyring, download or archive ends the install while the
 * old node is still untouched. channelOf and installKeyring turn environment settings into the
 * source and the keys that FetchRelease checks against. The flush comes last so that it covers
 * what layDown wrote.
 */
#include "agent/host/install/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/host/service/install_files.h"
#include "agent/install/fetcher.h"
#include "agent/install/manifest.h"
#include "agent/selfupdate/layout.h"
#include "base/http/header.h"
#include "base/read_file.h"

namespace pelmor::host {
namespace {

base::Status makeFolder(const std::string& path) {
  return atomicfile::internal::systemFilesystem().mkdirAll(path, 0755);
}

// The channel tree to read: PELMOR_ARTIFACTS' folder, read as a channel, or the channel's
// address.
base::Result<std::string> channelOf(const Environment& env, const DataFolder& layout) {
  // A folder takes precedence over PELMOR_CHANNEL_URL when both are set, and a variable that is
  // set but empty counts as unset. For example, /srv/release becomes kFolderScheme followed by
  // /srv/release, while a relative path is an error and does not fall back to the channel.
  if (std::optional<std::string> folder = env.Lookup("PELMOR_ARTIFACTS");
      folder && !folder->empty()) {
    if (!layout.Absolute(*folder)) {
      return base::Fail(base::Errorf("PELMOR_ARTIFACTS {} is not an absolute folder", *folder));
    }
    return std::string(install::internal::kFolderScheme) + *folder;
  }
  std::string url = env.Get("PELMOR_CHANNEL_URL");
  return url.empty() ? std::string(kDefaultChannel) : url;
}

base::Result<selfupdate::Keyring> installKeyring(const InstallDeps& d) {
  std::string path = d.env.Get("PELMOR_UPDATE_KEYRING");
  if (path.empty()) path = d.roots.Under({"keyring.pem"});
  base::Result<std::string> text = base::ReadFile(path, 1 << 20);
  if (!text) return base::Fail(base::Wrapf(text.error(), "read the release keyring {}", path));
  return selfupdate::NewKeyring({*text});
}

}  // namespace

base::Status Install(const base::Context& ctx, InstallDeps& d, const base::Logf& say,
                     const base::Logf& log) {
  for (const std::string& folder : {d.roots.AgentDir(), d.roots.state, d.roots.run}) {
    if (base::Status s = makeFolder(folder); !s) return s;
  }
  // Whichever way the release comes, it is verified as the channel's: signed manifest, each
  // artifact's digest and size, the same limits.
  base::Result<std::string> channel = channelOf(d.env, d.roots.folder);
  if (!channel) return base::Fail(channel.error());
  std::string target = d.env.Get("PELMOR_RELEASE");
  if (target.empty()) target = "stable";
  base::Result<selfupdate::Keyring> keyring = installKeyring(d);
  if (!keyring) return base::Fail(keyring.error());
  const std::string staging = d.roots.Staging();
  // Leftovers of an earlier run must not mix with the new release, so a failed removal ends the
  // install here. The same removal after layDown has its result dropped, because the release is in
  // place by then.
  if (base::Status s = removeRetried(staging, log, d.clock); !s) return s;
  say("fetching + verifying the signed artifact set (pelmor/{} + vm) ...", target);
  if (base::Status got = install::FetchRelease(ctx, *channel, target, *keyring, staging,
                                               installedImage(d.roots), log);
      !got) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("artifact verification failed ({}); nothing installed", got.error()),
        {got.error()}));
  }
  const DataFolder& layout = d.roots.folder;
  const std::string host = layout.Join({staging, "pelmor"});
  const std::string qemu_tar = layout.Join({host, kQEMUBundleTar});
  const std::string qemu = layout.Join({host, "qemu"});
  // tar's -C needs the folder to exist. The archive is unlinked after unpacking, so the host tree
  // handed to layDown holds its contents and not the tar as well.
  if (base::Status s = makeFolder(qemu); !s) return s;
  if (base::Status s = runCommand(ctx, d.runner, {"tar", "-xf", qemu_tar, "-C", qemu}); !s) {
    return s;
  }
  (void)::unlink(qemu_tar.c_str());

  if (base::Status s = stopRunning(ctx, d, say); !s) {
    return base::Fail(base::Wrapf(s.error(), "stopping the node already installed here"));
  }
  if (base::Status s = layDown(ctx, d, host, layout.Join({staging, "vm"}), say, log); !s) return s;
  say("removing the staging directory");
  (void)removeRetried(staging, log, d.clock);
  return flushInstall(d.roots, say);
}

// Best effort: a failed listing ends nothing, and a failed End moves on to the next process. The
// waits run one after another, so three icons that do not exit can take about 30 seconds. The
// whole name must match, which leaves pelmor-tray.exe.old alone.
void endTrays(platform::ProcessTable& processes) {
  base::Result<std::vector<platform::RunningProcess>> running = processes.List();
  if (!running) return;
  for (const platform::RunningProcess& p : *running) {
    // Windows names a program in the letter case it was started with.
    if (http::EqualFold(p.name, selfupdate::kTrayEntry)) {
      (void)processes.End(p.pid, std::chrono::seconds(10));
    }
  }
}

base::Status stopRunning(const base::Context& ctx, InstallDeps& d, const base::Logf& say) {
  endTrays(d.processes);
  return d.stop_node(ctx, say);
}

}  // namespace pelmor::host
