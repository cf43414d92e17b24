/*
 * Fills a shell link from a spec and saves it as a shortcut file; startMenuShortcut builds the
 * spec for the Start menu's entry. The order is fixed: the plain fields, the AppUserModelID,
 * Commit, then Save, so a failure in an earlier step returns before the file is saved.
 */
#include "agent/host/install/shortcut.h"

#include <utility>

namespace pelmor::host {

base::Status writeShortcut(platform::ShellLink& link, const shortcutSpec& s) {
  // All five setters run while the array is built, before a status is looked at; the first failure
  // in this order is the one reported.
  const std::pair<const char*, base::Status> set[] = {
      {"path", link.SetPath(s.target)},
      {"arguments", link.SetArguments(s.arguments)},
      {"working directory", link.SetWorkingDirectory(s.directory)},
      {"icon", link.SetIconLocation(s.icon, 0)},
      {"description", link.SetDescription(s.description)},
  };
  for (const auto& [what, status] : set) {
    if (!status) return base::Fail(base::Wrapf(status.error(), "the shortcut's {}", what));
  }
  if (base::Status id = link.SetAppUserModelID(s.identity); !id) {
    return base::Fail(base::Wrapf(id.error(), "the shortcut's AppUserModelID"));
  }
  if (base::Status c = link.Commit(); !c) {
    return base::Fail(base::Wrapf(c.error(), "the shortcut's properties"));
  }
  if (base::Status saved = link.Save(s.file); !saved) {
    return base::Fail(base::Wrapf(saved.error(), "saving {}", s.file));
  }
  return {};
}

shortcutSpec startMenuShortcut(const std::string& programs_folder, const std::string& tray) {
  // Either slash counts. C:\ProgramData\pelmor\agent\pelmor-tray.exe gives the working directory
  // C:\ProgramData\pelmor\agent, and a bare file name gives an empty one.
  const size_t slash = tray.find_last_of("\\/");
  return {.file = programs_folder + "\\Pelmor.lnk",
          .target = tray,
          .arguments = "--open",
          .directory = slash == std::string::npos ? "" : tray.substr(0, slash),
          .icon = tray,
          .description = "Start Pelmor and open its page",
          .identity = "Pelmor.Pelmor"};
}

}  // namespace pelmor::host
