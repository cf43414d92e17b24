// Where the install's Start-menu entry lies: the all-users programs folder's "Pelmor.lnk".
#pragma once

#include <string>

#include "base/error.h"

namespace pelmor::host {

// Windows only ("the all-users Start menu: %w").
base::Result<std::string> startMenuPath();

}  // namespace pelmor::host
