/*
 * On Linux this succeeds at once and reads neither argument.
 */
#include "agent/host/install/registry_entries.h"

namespace pelmor::host {

base::Status ListThisInstall(const std::string&, const DataFolder&) { return {}; }

}  // namespace pelmor::host
