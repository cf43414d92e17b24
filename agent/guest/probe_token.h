// The token a broker is asked to keep across an update, proving its retained messages survived.
#pragma once

#include <string>

#include "base/error.h"

namespace pelmor::guest {

// "pelmor-" and 32 lower-case hex digits of 16 random bytes: 39 characters, new every time.
base::Result<std::string> newToken();

}  // namespace pelmor::guest
