// Changing this process's environment, as Go's os.Setenv and os.Unsetenv. Not safe against a
// concurrent getenv: callers that change it while threads run hold their own lock.
#pragma once

#include <string>

#include "base/error.h"

namespace pelmor::base {

// Errors read "setenv: ..." (an empty name or one holding '=').
Status Setenv(const std::string& name, const std::string& value);
Status Unsetenv(const std::string& name);

}  // namespace pelmor::base
