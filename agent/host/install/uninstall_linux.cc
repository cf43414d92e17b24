#include "agent/host/install/uninstall.h"

namespace pelmor::host {

// The bridge and the TAP link are the network's own here: nothing else of the system changed.
void removeNetworkSettings(const base::Context&, UninstallDeps&, std::vector<base::Error>&) {}

// The command's link lies in the data folder and the units in their folder: nothing outside.
void removeSystemEntries(UninstallDeps&, std::vector<base::Error>&) {}

// Nothing here holds a file against its removal: what stayed is an error.
void removeLeftovers(UninstallDeps&, const std::vector<leftover>& left,
                     std::vector<base::Error>& errs, const base::Logf&) {
  for (const leftover& l : left) errs.push_back(base::Wrapf(l.why, "{}", l.path));
}

}  // namespace pelmor::host
