/*
 * Appends the link's file name to the all-users programs folder, or passes on that lookup's error.
 */
#include "agent/host/install/start_menu.h"
#include "agent/platform/shell_link.h"

namespace pelmor::host {

base::Result<std::string> startMenuPath() {
  base::Result<std::string> folder = platform::AllUsersProgramsFolder();
  if (!folder) return base::Fail(folder.error());
  return *folder + "\\Pelmor.lnk";
}

}  // namespace pelmor::host
