/*
 * Ties listEntry to the system registry and to the data folder's root, whose files it measures.
 */
#include "agent/host/install/registry_entries.h"

namespace pelmor::host {

base::Status ListThisInstall(const std::string& release, const DataFolder& folder) {
  return listEntry(registry::SystemRegistry(), release, folder.root());
}

}  // namespace pelmor::host
