// The path of the running program, as Go's os.Executable gives it.
#pragma once

#include <string>

#include "base/error.h"

namespace pelmor::base {

// /proc/self/exe read on Linux; the module's own file name on Windows. Errors read
// "readlink /proc/self/exe: ..." on Linux.
Result<std::string> Executable();

}  // namespace pelmor::base
