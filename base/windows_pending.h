// The answer of an operation whose Windows leaf is not built yet: always an error of that
// operation, never a success, so that nothing on Windows acts as if it had been done.
#pragma once

#include <string_view>

#include "base/error.h"

namespace pelmor::base {

inline constexpr Sentinel kErrNotBuiltForWindows{"not built for Windows yet"};

// "<what>: not built for Windows yet", wrapping kErrNotBuiltForWindows.
inline Error NotBuiltForWindows(std::string_view what) {
  return Wrapf(Error(kErrNotBuiltForWindows), "{}", what);
}

}  // namespace pelmor::base
