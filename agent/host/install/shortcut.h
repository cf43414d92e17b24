// The Start-menu entry: a shell link to the icon program that opens the dashboard, carrying the
// program's application identity.
#pragma once

#include <string>

#include "agent/platform/shell_link.h"
#include "base/error.h"

namespace pelmor::host {

struct shortcutSpec {
  std::string file;
  std::string target;
  std::string arguments;
  std::string directory;
  std::string icon;
  std::string description;
  std::string identity;
};

// Sets path, arguments, working folder, icon and description (each regardless of the others),
// reports the first that failed as "the shortcut's %s: %w", then the identity and the save.
base::Status writeShortcut(platform::ShellLink& link, const shortcutSpec& s);

// The install's entry: the icon program `tray` with --open, its folder, its icon.
shortcutSpec startMenuShortcut(const std::string& programs_folder, const std::string& tray);

}  // namespace pelmor::host
