/*
 * Takes off a Windows machine what an install put in the registry, the firewall, the Start menu
 * and the driver store. The steps share one UninstallDeps, which carries the registry, the command
 * runner, the clock and the way to start a helper. Steps that append to `errs` go on past a
 * failure, so one refused entry does not keep the next in place. The TAP driver's removal is
 * stricter: its commands depend on each other, and several failures end it early with its marker
 * file kept. Program files still in use go to a helper that outlives this process, or are marked
 * for the next restart.
 */
#include "agent/host/install/uninstall_windows.h"

#include <algorithm>

#include "agent/host/install/registry_entries.h"
#include "agent/host/install/start_menu.h"
#include "agent/host/install/windows_install.h"
#include "agent/host/service/install_files.h"
#include "agent/platform/environment_change.h"
#include "agent/platform/transient.h"
#include "base/strings.h"
#include "base/win32.h"
#include "shared/atomicfile/filesystem.h"

namespace pelmor::host {
namespace {

using base::win32::Wide;

std::string markerPath(UninstallDeps& d) {
  return d.roots.folder.Join({d.cfg.StateDir(), "tap-installed"});
}

// A marker that is already gone counts as deleted, so a repeated uninstall succeeds here.
base::Status deleteMarker(UninstallDeps& d) {
  const std::string marker = markerPath(d);
  if (!::DeleteFileW(Wide(marker).c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return base::Fail(base::win32::LastError("remove", marker));
  }
  return {};
}

// Every file and folder of `path`, a folder before what it holds.
void walk(const std::string& path, std::vector<std::string>& out) {
  // Added before any look at the disk, so a path whose kind or contents cannot be read is still in
  // the list, only without its children.
  out.push_back(path);
  atomicfile::internal::Filesystem& fs = atomicfile::internal::systemFilesystem();
  base::Result<atomicfile::internal::Filesystem::Kind> kind = fs.kindOf(path, false);
  if (!kind || *kind != atomicfile::internal::Filesystem::Kind::kDir) return;
  base::Result<std::vector<atomicfile::internal::Filesystem::Entry>> entries = fs.list(path);
  if (!entries) return;
  for (const auto& entry : *entries) walk(path + "\\" + entry.name, out);
}

}  // namespace

void removeNetworkSettings(const base::Context& ctx, UninstallDeps& d,
                           std::vector<base::Error>& errs) {
  // A failure here is only recorded; the firewall rule is deleted either way.
  if (base::Status s = restoreBridgeSTA(*d.windows_registry); !s) errs.push_back(s.error());
  // The rule may be gone already: its answer does not matter.
  (void)d.runner->Run(ctx, firewallDeleteArgv());
}

void removeSystemEntries(UninstallDeps& d, std::vector<base::Error>& errs) {
  registry::Registry& reg = *d.windows_registry;
  // The callback tells running programs that the environment changed. Its own result is dropped,
  // because the registry is what counts.
  if (base::Result<bool> s = offMachinePath(reg, d.roots.Under({"bin"}),
                                            [] { (void)platform::AnnounceEnvironmentChange(); });
      !s) {
    errs.push_back(base::Wrapf(s.error(), "taking pelmor off the system PATH"));
  }
  if (base::Status s = unlistEntry(reg); !s) {
    errs.push_back(base::Wrapf(s.error(), "taking pelmor off Installed apps"));
  }
  if (base::Status s = offLogon(reg, d.cfg.install_user); !s) {
    errs.push_back(base::Wrapf(s.error(), "taking the icon off the install user's logon"));
  }
  // The shortcut is a file rather than a registry value. A missing link and a missing folder on
  // the way to it both count as gone.
  base::Result<std::string> link = startMenuPath();
  if (!link) {
    errs.push_back(link.error());
  } else if (!::DeleteFileW(Wide(*link).c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND &&
             ::GetLastError() != ERROR_PATH_NOT_FOUND) {
    errs.push_back(
        base::Wrapf(base::win32::LastError("remove", *link), "taking pelmor off the Start menu"));
  }
}

// Tries the helper first and falls back to Windows' own delete-at-restart list. A helper that does
// not start is logged, not added to `errs`, since the fallback still gets the files removed.
void removeLeftovers(UninstallDeps& d, const std::vector<leftover>& left,
                     std::vector<base::Error>& errs, const base::Logf& log) {
  std::vector<std::string> paths;
  for (const leftover& l : left) paths.push_back(l.path);
  // A running program's file cannot be deleted, so the helper gets this process's id to wait for.
  base::Status started = d.start_after_exit(afterExitArgv(::GetCurrentProcessId(), paths));
  if (started) {
    log("pelmor's own program files go the moment this command exits");
    return;
  }
  log("could not start the helper that removes pelmor's own program files ({})", started.error());
  std::vector<std::string> all;
  for (const std::string& p : paths) walk(p, all);
  // Windows works through the list in the order it was filled and removes a folder only when it is
  // empty. walk() gives "agent", then "agent\pelmor-agent.exe"; reversed, the file goes first.
  std::reverse(all.begin(), all.end());
  for (const std::string& p : all) {
    // No new name together with the delay flag means delete at restart. One refused path does not
    // stop the rest.
    if (!::MoveFileExW(Wide(p).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
      errs.push_back(base::Wrapf(base::win32::LastError("move"), "{}", p));
    }
  }
  log("{} files and folders still in use go at the next restart of Windows; restart it to finish",
      all.size());
}

base::Status removeTapDriverPackage(const base::Context& ctx, UninstallDeps& d,
                                    const base::Logf& log) {
  registry::Registry& reg = *d.windows_registry;
  constexpr char kTapKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TAP-Windows";
  if (base::Result<std::vector<std::string>> key =
          reg.Subkeys(registry::RegistryRoot::kLocalMachine, kTapKey);
      !key) {
    // No entry means no driver to uninstall, so only the marker is left to clear. Any other
    // registry error keeps the marker, as the driver may still be there.
    if (key.error().IsNotExist()) return deleteMarker(d);
    return base::Fail(base::Wrapf(key.error(), "the TAP driver's Installed apps entry"));
  }
  base::Result<registry::RegistryValue> uninstall =
      reg.Read(registry::RegistryRoot::kLocalMachine, kTapKey, "UninstallString");
  if (!uninstall) {
    return base::Fail(base::Wrapf(uninstall.error(), "the TAP driver's uninstall command"));
  }
  // The value may be stored in quotes, while the runner and Dir() need the bare path. The view
  // points into `uninstall`, which has to stay alive until the copy below.
  std::string_view program = uninstall->text;
  while (program.starts_with('"')) program.remove_prefix(1);
  while (program.ends_with('"')) program.remove_suffix(1);
  const std::string uninstaller(program);
  const std::string folder = d.roots.folder.Dir(uninstaller);
  // The uninstaller reads its folder as the last word, unquoted even with a blank in it: it runs
  // in place.
  base::RunOptions line;
  line.windows_command_line = tapUninstallCommandLine(uninstall->text);
  base::RunResult ran = d.runner->Run(ctx, {uninstaller}, line);
  // Nothing has been deleted by this function yet, so the folder, the packages and the marker all
  // stay.
  if (!ran.ok()) {
    return base::Fail(
        base::Error::Wrapping(fmt::format("the TAP driver's uninstaller: {}: {}",
                                          ran.status.error(), base::TrimSpace(ran.output)),
                              {ran.status.error()}));
  }
  std::vector<base::Error> errs;
  // Run in place, the uninstaller cannot delete its own file, so the folder is removed here. A
  // failure is recorded and the driver packages are still dealt with.
  if (base::Status s = removeRetried(folder, log, d.clock); !s) {
    errs.push_back(base::Error::Wrapping(
        fmt::format("removing {}: {} (the folder is left; delete it by hand)", folder, s.error()),
        {s.error()}));
  }
  base::Result<std::string> packages = d.runner->RunChecked(ctx, tapDriverPackagesArgv());
  if (!packages) {
    errs.push_back(base::Wrapf(packages.error(), "finding the TAP driver package"));
    return base::Join(errs);
  }
  // Splitting at white space copes with line ends of either kind; no output means no packages and
  // the loop is skipped. The first package that fails ends the removal before the service and the
  // marker are touched.
  for (const std::string& name : base::Fields(*packages)) {
    if (base::Status s = runCommand(ctx, *d.runner, pnputilDeleteArgv(name)); !s) {
      errs.push_back(base::Wrapf(s.error(), "removing the TAP driver package {}", name));
      return base::Join(errs);
    }
  }
  (void)d.runner->Run(ctx, scDeleteTapArgv());
  log("removed the TAP driver pelmor installed");
  // Last, so the marker outlives a failed package removal. A folder left behind does not keep it.
  if (base::Status s = deleteMarker(d); !s) errs.push_back(s.error());
  return base::Join(errs);
}

base::Status startAfterExit(const std::vector<std::string>& argv) {
  // CreateProcessW may write into the command line it is given, so it needs a buffer of its own
  // that can be changed.
  std::wstring line = Wide(platform::internal::windowsCommandLine(argv));
  const char* system_root = std::getenv("SystemRoot");
  // The helper starts in the Windows folder. It would otherwise inherit this process's current
  // folder and hold it open, which blocks its removal.
  std::wstring root = Wide(system_root == nullptr ? "" : system_root);
  STARTUPINFOW start{};
  start.cb = sizeof start;
  PROCESS_INFORMATION process{};
  DWORD flags = CREATE_BREAKAWAY_FROM_JOB | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW;
  BOOL ok = FALSE;
  // A job that forbids breaking away makes the first call fail, so the second asks again without
  // that flag. `argv` must not be empty, because the error message names its first word.
  for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
    if (attempt == 1) flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
    ok = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                          root.empty() ? nullptr : root.c_str(), &start, &process);
  }
  if (!ok) return base::Fail(base::win32::LastError("start", argv.front()));
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {};
}

}  // namespace pelmor::host
