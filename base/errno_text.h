// The text of a system error number as Go prints it on Linux ("no such file or directory"), on
// every system, so that messages read the same wherever the program runs.
#pragma once

#include <string>

namespace pelmor::base::internal {

std::string ErrnoText(int errno_value);

}  // namespace pelmor::base::internal
