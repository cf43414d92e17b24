// Comparison of secrets without a timing side channel.
#pragma once

#include <string_view>

namespace pelmor::crypto {

// True when `a` and `b` hold the same bytes. The time taken depends only on the lengths, never on
// where the first difference lies (Go's subtle.ConstantTimeCompare); texts of different lengths
// are unequal at once.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace pelmor::crypto
