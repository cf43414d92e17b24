/*
 * Derives an install's folders from its data folder alone, so equal data folders give equal paths.
 */
#include "agent/host/install/install_roots.h"

#include "agent/selfupdate/layout.h"

namespace pelmor::host {

installRoots installRoots::For(const DataFolder& folder) {
  installRoots r{.folder = folder,
                 .prefix = folder.root(),
                 .state = folder.Under({"state"}),
                 .run = folder.Under({"run"})};
  // With any other separator, unit_dir and cli_link stay empty strings.
  if (folder.separator() == '/') {
    r.unit_dir = folder.Under({"services"});
    r.cli_link = folder.Under({"bin", "pelmor"});
  }
  return r;
}

std::string installRoots::AgentProgram() const { return Under({"agent", selfupdate::kAgentEntry}); }

}  // namespace pelmor::host
