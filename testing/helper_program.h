// The helper programs that a test binary's tests start, built beside it.
#pragma once

#include <string>
#include <string_view>

namespace pelmor::testing {

// The path of `program` in the running test binary's folder ("" and a test failure when the
// binary's own path cannot be read).
std::string BesideTestBinary(std::string_view program);

}  // namespace pelmor::testing
