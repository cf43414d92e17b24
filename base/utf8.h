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
// Inline: the JSON engine calls it for every non-ASCII rune of every string.
inline DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  constexpr DecodedRune kInvalid{kRuneError, 1};
  std::size_t width;
  char32_t rune;
  // The accepted range of the second byte excludes overlong forms, surrogates and runes past
  // U+10FFFF, as Go's first-byte table does.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    rune = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    rune = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  if (s.size() < width) return kInvalid;
  for (std::size_t i = 1; i < width; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return kInvalid;
    rune = (rune << 6) | (b & 0x3F);
  }
  return {rune, width};
}

// Appends the UTF-8 of `r`, as Go's utf8.AppendRune: a surrogate or a value past U+10FFFF
// writes kRuneError.
void AppendRune(std::string& out, char32_t r);

}  // namespace pelmor::base
