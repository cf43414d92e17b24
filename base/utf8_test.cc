/*
 * Checks decoding and encoding against fixed byte sequences, including those on the edge of what
 * UTF-8 allows.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pelmor::base {
namespace {

using namespace std::literals;

// utf8.DecodeRuneInString in Go 1.19.
TEST(Utf8Test, DecodesAsGo) {
  const struct {
    std::string_view in;
    char32_t rune;
    std::size_t width;
  } cases[] = {
      {""sv, kRuneError, 0},
      {"a"sv, U'a', 1},
      {"\xC3\xA9"sv, U'\u00E9', 2},
      {"\xE2\x80\xA8"sv, U'\u2028', 3},
      {"\xF0\x9F\x98\x80"sv, U'\U0001F600', 4},
      {"\xEF\xBF\xBD"sv, kRuneError, 3},      // U+FFFD itself
      {"\xC0\x80"sv, kRuneError, 1},          // overlong
      {"\xED\xA0\x80"sv, kRuneError, 1},      // surrogate
      {"\xF4\x90\x80\x80"sv, kRuneError, 1},  // past U+10FFFF
      {"\xE2\x80"sv, kRuneError, 1},          // cut short
      {"\xFF"sv, kRuneError, 1},
  };
  for (const auto& c : cases) {
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    // The width tells a real U+FFFD (3) from invalid input (1) and empty input (0); the rune is
    // kRuneError in all three.
    EXPECT_EQ(d.width, c.width) << c.in;
  }
}

TEST(Utf8Test, AppendsRunesAsGo) {
  std::string out;
  for (char32_t r :
       {U'a', U'\u00E9', U'\u2028', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}}) {
    AppendRune(out, r);
  }
  // The surrogate and the value past U+10FFFF each come out as EF BF BD, which is why the text
  // ends with it twice.
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace pelmor::base
