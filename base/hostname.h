// This machine's name, as Go's os.Hostname gives it.
#pragma once

#include <string>

#include "base/error.h"

namespace pelmor::base {

// The kernel's host name on Linux, the physical DNS host name on Windows.
Result<std::string> Hostname();

}  // namespace pelmor::base
