/*
 * Runs the Windows part of an install: it writes the configuration, locks down the data folder,
 * registers services and the update task, and then makes Pelmor visible through the logon icon,
 * Start menu, firewall, PATH and Installed apps before building the bridge. The access rules are
 * set early, so folders made later below the prefix inherit them. A failing step ends the install,
 * except the PATH step, which is only noted. flushInstall walks the finished tree file by file,
 * passing over files that cannot be opened for writing because they are in use.
 */
#include "agent/host/core/config.h"
#include "agent/host/install/install.h"
#include "agent/host/install/lay_down_steps.h"
#include "agent/host/install/registry_entries.h"
#include "agent/host/install/start_menu.h"
#include "agent/host/install/windows_install.h"
#include "agent/host/service/install_files.h"
#include "agent/install/manifest.h"
#include "agent/platform/environment_change.h"
#include "agent/selfupdate/layout.h"
#include "base/win32.h"
#include "shared/atomicfile/filesystem.h"

namespace pelmor::host {
namespace {

using base::win32::Wide;

base::Status mkdirAll(const std::string& folder) {
  return atomicfile::internal::systemFilesystem().mkdirAll(folder, 0755);
}

// The data folder locked to the system and the administrators, everything below inheriting it,
// and the agent's and the command's folders opened to all users for running.
base::Status restrictFolder(const base::Context& ctx, InstallDeps& d, const base::Logf& say) {
  const installRoots& r = d.roots;
  say("restricting {} to SYSTEM and Administrators", r.prefix);
  if (base::Status s = runCommand(ctx, d.runner, icaclsRestrictArgv(r.prefix)); !s) return s;
  // The reset makes everything below the prefix inherit the rule just set there. It has to come
  // before the grants to Users, which it would otherwise wipe out again.
  if (base::Status s = runCommand(ctx, d.runner, icaclsResetArgv(r.prefix)); !s) return s;
  say("letting Users run {}", selfupdate::kAgentEntry);
  for (const std::string& folder : {r.AgentDir(), r.Under({"bin"})}) {
    // icacls needs an existing path, and on a first install the bin folder has not been made yet.
    if (base::Status s = mkdirAll(folder); !s) return s;
    if (base::Status s = runCommand(ctx, d.runner, icaclsUsersArgv(folder)); !s) return s;
  }
  return {};
}

base::Status openFirewall(const base::Context& ctx, InstallDeps& d, const base::Logf& say) {
  say("allowing the VM to reach the backup store (TCP {}, {} only)", kStorePort,
      selfupdate::kAgentEntry);
  // The rule may not be there yet: the delete's answer does not matter.
  (void)d.runner.Run(ctx, firewallDeleteArgv());
  return runCommand(ctx, d.runner, firewallAddArgv(d.roots.AgentProgram(), "", ""));
}

// bin\pelmor.exe, a link to the agent, and the bin folder on the machine PATH.
base::Status onPath(InstallDeps& d, const base::Logf& say) {
  const std::string bin = d.roots.Under({"bin"});
  if (base::Status s = mkdirAll(bin); !s) return s;
  // The target is the agent's full path, so this link is tied to where the data folder is now.
  if (base::Status s = installLink(d, d.roots.AgentProgram(), d.roots.Under({"bin", "pelmor.exe"}));
      !s) {
    return s;
  }
  base::Result<bool> changed =
      onMachinePath(*d.windows_registry, bin, [] { (void)platform::AnnounceEnvironmentChange(); });
  // The value says whether PATH was altered, so a repeated install that finds the folder listed
  // reports nothing.
  if (!changed) return base::Fail(changed.error());
  if (*changed) say("adding {} to the system PATH", bin);
  return {};
}

std::string today(base::Clock& clock) {
  const std::time_t now = static_cast<std::time_t>(clock.Now().UnixSeconds());
  std::tm local{};
  ::localtime_s(&local, &now);
  // Eight digits and the closing null take 9 of the 16 bytes.
  char day[16];
  std::strftime(day, sizeof day, "%Y%m%d", &local);
  return day;
}

// Whether `path` names this very program, compared as Windows compares file names.
bool ownProgram(const std::wstring& path) {
  std::wstring own(MAX_PATH, L'\0');
  while (true) {
    // When the buffer is too small the call fills it and returns its full size, so only a smaller
    // result is a complete path. The buffer grows from 260 to 520 to 1040 characters until the
    // path fits.
    const DWORD n = ::GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size()));
    // Without a name of its own the program cannot be recognised, so the file is treated like any
    // other and goes on to be opened.
    if (n == 0) return false;
    if (n < own.size()) {
      own.resize(n);
      break;
    }
    own.resize(own.size() * 2);
  }
  return ::CompareStringOrdinal(own.c_str(), -1, path.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// Flushes the regular files below `folder`, depth first, and stops at the first error. Entries
// that are neither folders nor regular files are passed over, and the folders themselves are not
// flushed.
base::Status flushTree(const std::string& folder) {
  atomicfile::internal::Filesystem& fs = atomicfile::internal::systemFilesystem();
  base::Result<std::vector<atomicfile::internal::Filesystem::Entry>> entries = fs.list(folder);
  if (!entries) return base::Fail(entries.error());
  for (const atomicfile::internal::Filesystem::Entry& entry : *entries) {
    const std::string path = folder + "\\" + entry.name;
    if (entry.kind == atomicfile::internal::Filesystem::Kind::kDir) {
      if (base::Status s = flushTree(path); !s) return s;
      continue;
    }
    if (entry.kind != atomicfile::internal::Filesystem::Kind::kFile) continue;
    const std::wstring wide = Wide(path);
    // Windows does not let the file of a running program be opened for writing, and
    // FlushFileBuffers needs a handle with write access, so the installer's own file is left out.
    if (ownProgram(wide)) continue;
    // Sharing read, write and delete lets other processes keep their handles. The reparse flag
    // opens a link itself, so the flush cannot wander to a target outside the tree.
    base::win32::UniqueHandle file(::CreateFileW(
        wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) {
      // Held open by a process that shares it with nobody: it is that process's to flush.
      if (::GetLastError() == ERROR_SHARING_VIOLATION) continue;
      // Other errors are not excused: a file deleted between the listing and this call, for
      // instance, fails the flush.
      return base::Fail(base::win32::LastError("open", path));
    }
    if (!::FlushFileBuffers(file.get())) return base::Fail(base::win32::LastError("flush", path));
  }
  return {};
}

}  // namespace

base::Status layDownOS(const base::Context& ctx, InstallDeps& d, const std::string& host,
                       const base::Logf& say) {
  const installRoots& r = d.roots;
  const std::string agent = r.AgentProgram();
  if (base::Status s = writeInstallConfig(d, say); !s) return s;
  // config.env is written first, so the reset inside restrictFolder reaches it as well.
  if (base::Status s = restrictFolder(ctx, d, say); !s) return s;
  if (base::Status s = registerNodeServices(d, say); !s) return s;

  // The task scheduler takes the definition from a file in the run folder, replacing a task of
  // that name.
  if (base::Status s = installUpdateTask(d, host, say,
                                         [](const std::string& script) {
                                           return platform::ServiceRegistration{
                                               .name = std::string(selfupdate::kDefaultUpdateTask),
                                               .description = kUpdateTaskDescription,
                                               .task = true,
                                               .definition = updateTaskXML(script)};
                                         });
      !s) {
    return s;
  }

  say("installing the notification-area icon");
  const std::string tray = r.Under({"agent", selfupdate::kTrayEntry});
  if (base::Status s = layProgram(r, host, selfupdate::kTrayEntry, tray); !s) return s;
  // The icon program is laid before the logon entry and the shortcut that refer to it, so neither
  // is made for a file that failed to copy.
  if (base::Status s = runAtLogon(*d.windows_registry, d.accounts.InstallUser(), tray); !s) {
    return base::Fail(base::Wrapf(s.error(), "starting the icon at logon"));
  }

  say("adding Pelmor to the Start menu");
  base::Status entry;
  if (base::Result<std::string> link = startMenuPath(); !link) {
    entry = base::Fail(link.error());
  } else {
    // startMenuPath gives the link's full path while the shortcut is built from its folder:
    // C:\Menus\Pelmor.lnk has its last backslash at index 8, which leaves C:\Menus.
    const size_t slash = link->find_last_of('\\');
    entry = d.write_shortcut(startMenuShortcut(link->substr(0, slash), tray));
  }
  if (!entry) return base::Fail(base::Wrapf(entry.error(), "adding Pelmor to the Start menu"));

  if (base::Status s = openFirewall(ctx, d, say); !s) return s;
  // A failure here costs only the short command name, since the agent can still be run by its full
  // path, so the install goes on and tells the user that path.
  if (base::Status s = onPath(d, say); !s) {
    say("note: could not put pelmor on PATH ({}); run {} directly", s.error(), agent);
  }
  // The installed agent's release id: its release's manifest's, else the installer's own.
  std::string release(BuiltInVersion());
  if (base::Result<install::Manifest> m =
          install::ReadManifest(r.Under({"agent", "manifest.json"}));
      m && !m->version.empty()) {
    release = m->version;
  }
  if (base::Status s =
          registerUninstall(*d.windows_registry, agent, r.prefix, release, today(d.clock));
      !s) {
    return base::Fail(base::Wrapf(s.error(), "listing pelmor in Installed apps"));
  }
  // The bridge comes last, after the Installed apps entry, so Pelmor is already listed for removal
  // if this step fails.
  return d.build_bridge(ctx, say);
}

base::Status flushInstall(const installRoots& roots, const base::Logf& say) {
  say("flushing the installed files to disk");
  return flushTree(roots.prefix);
}

}  // namespace pelmor::host
