// UTF-8 decoding with Go's rules, for the Go texts (quoting, white space).
#pragma once

#include <cstddef>
#include <string_view>

namespace pelmor::base {

struct DecodedRune {
  char32_t rune;
  std::size_t width;  // bytes consumed, at least 1 for non-empty input
};

inline constexpr char32_t kRuneError = 0xFFFD;

// The first rune of `s` as Go's utf8.DecodeRuneInString: an invalid, overlong, surrogate or
// truncated sequence gives {kRuneError, 1}; empty input gives {kRuneError, 0}.
DecodedRune DecodeRune(std::string_view s);

}  // namespace pelmor::base
