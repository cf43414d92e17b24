// First passwords the dashboard sets for an app's account and never tells anyone.
#pragma once

#include <string>

#include "base/error.h"

namespace pelmor::dashboard {

// 20 characters from the kernel's random source, each a letter or digit that cannot be mistaken
// for another (no i, l, o, 0 or 1).
base::Result<std::string> NewPassword();

}  // namespace pelmor::dashboard
