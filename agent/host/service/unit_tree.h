// Where this install's units live on Linux: the cgroup folder that stands in for the Windows
// job objects of one install.
#pragma once

#include <string>

#include "agent/host/core/data_folder.h"

namespace pelmor::host {

// "pelmor" for the machine's own data folder; "pelmor-" and 12 hexadecimal digits of the
// folder's SHA-256 for any other, so that two installs on one machine (a developer's, a test's)
// never adopt each other's guest.
std::string unitTree(const DataFolder& folder);

}  // namespace pelmor::host
