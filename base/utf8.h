// UTF-8 with Go's rules, for the Go texts (quoting, white space) and the JSON engine.
#pragma once

#include <cstddef>
#include <string>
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

// Appends the UTF-8 of `r`, as Go's utf8.AppendRune: a surrogate or a value past U+10FFFF
// writes kRuneError.
void AppendRune(std::string& out, char32_t r);

}  // namespace pelmor::base
