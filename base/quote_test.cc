/*
 * Checks Quote, QuoteList and QuoteTimeValue against results recorded from Go. Tables of input and
 * expected text cover chosen cases, while one test sends every encodable rune through Quote and
 * compares totals. That test builds its input with AppendUtf8 and walks the output with
 * DecodeRune, so a fault in either of them can also make it fail.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace pelmor::base {
namespace {

using namespace std::string_view_literals;

// Both fields are views made from sv literals, which carry their length: "\x00"sv is one byte
// long, where a plain C string would end at once. The raw literals in want show the escapes as
// Quote writes them.
struct QuoteCase {
  std::string_view in;
  std::string_view want;
};

// Taken from Go 1.19: strconv.Quote(in).
constexpr QuoteCase kQuoteCases[] = {
    {""sv, R"("")"sv},
    {"abc"sv, R"("abc")"sv},
    {"hello, world"sv, R"("hello, world")"sv},
    {"\""sv, R"("\"")"sv},
    {"\\"sv, R"("\\")"sv},
    {"a\"b\\c"sv, R"("a\"b\\c")"sv},
    {"'"sv, R"("'")"sv},
    {"`"sv, R"("`")"sv},
    {"\x00"sv, R"("\x00")"sv},
    {"\x07\x08\x0c\n\r\t\x0b"sv, R"("\a\b\f\n\r\t\v")"sv},
    {"\x01\x02\x1b\x1f"sv, R"("\x01\x02\x1b\x1f")"sv},
    {"\x7f"sv, R"("\x7f")"sv},
    {" ~"sv, R"(" ~")"sv},
    {"tab\there"sv, R"("tab\there")"sv},
    {"line\nbreak\r\n"sv, R"("line\nbreak\r\n")"sv},
    {"\x80"sv, R"("\x80")"sv},
    {"\xff"sv, R"("\xff")"sv},
    {"\xfe\xff"sv, R"("\xfe\xff")"sv},
    {"a\377b"sv, R"("a\xffb")"sv},
    {"\xc0\x80"sv, R"("\xc0\x80")"sv},
    {"\xc1\xbf"sv, R"("\xc1\xbf")"sv},
    {"\xe0\x80\xaf"sv, R"("\xe0\x80\xaf")"sv},
    {"\xed\xa0\x80"sv, R"("\xed\xa0\x80")"sv},
    {"\xed\x9f\xbf"sv, R"("\ud7ff")"sv},
    {"\xe2\x82"sv, R"("\xe2\x82")"sv},
    {"\xe2\x82z"sv, R"("\xe2\x82z")"sv},
    {"\xf4\x90\x80\x80"sv, R"("\xf4\x90\x80\x80")"sv},
    {"\xf0\x80\x80\x80"sv, R"("\xf0\x80\x80\x80")"sv},
    {"\xf4\x8f\xbf\xbf"sv, R"("\U0010ffff")"sv},
    {"\xf8\x88\x80\x80\x80"sv, R"("\xf8\x88\x80\x80\x80")"sv},
    {"\xc3"sv, R"("\xc3")"sv},
    {"\xc3("sv, R"("\xc3(")"sv},
    {"�"sv, R"("�")"sv},
    {"\xef\xbf\xbe"sv, R"("\ufffe")"sv},
    {"\xef\xbf\xbf"sv, R"("\uffff")"sv},
    {"é"sv, R"("é")"sv},
    {"naïve café"sv, R"("naïve café")"sv},
    {"日本語"sv, R"("日本語")"sv},
    {"☺"sv, R"("☺")"sv},
    {"µs"sv, R"("µs")"sv},
    {"μs"sv, R"("μs")"sv},
    {"Ελληνικά"sv, R"("Ελληνικά")"sv},
    {"e\xcc\x81"sv, R"("é")"sv},
    {"😀"sv, R"("😀")"sv},
    {"🇩🇪"sv, R"("🇩🇪")"sv},
    {"\xc2\xa0"sv, R"("\u00a0")"sv},
    {"\xc2\x85"sv, R"("\u0085")"sv},
    {"\xc2\xad"sv, R"("\u00ad")"sv},
    {"\xcd\xb8"sv, R"("\u0378")"sv},
    {"\xe2\x80\x8b"sv, R"("\u200b")"sv},
    {"\xe2\x80\x8d"sv, R"("\u200d")"sv},
    {"\xe2\x80\xa8"sv, R"("\u2028")"sv},
    {"\xe2\x80\xa9"sv, R"("\u2029")"sv},
    {"\xe2\x80\xaf"sv, R"("\u202f")"sv},
    {"\xe3\x80\x80"sv, R"("\u3000")"sv},
    {"\xef\xbb\xbf"sv, R"("\ufeff")"sv},
    {"\xee\x80\x80"sv, R"("\ue000")"sv},
    {"\xf3\xa0\x80\x81"sv, R"("\U000e0001")"sv},
    {"\xf3\xb0\x80\x80"sv, R"("\U000f0000")"sv},
    {"\xf4\x8f\xbf\xbf"sv, R"("\U0010ffff")"sv},
    {"\xf0\x9d\x85\xb3"sv, R"("\U0001d173")"sv},
    {"\xd8\x9c"sv, R"("\u061c")"sv},
    {"\xe1\x9a\x80"sv, R"("\u1680")"sv},
    {"\xe2\x80\x80"sv, R"("\u2000")"sv},
    {"\xe2\x81\xa0"sv, R"("\u2060")"sv},
    {"\xf0\x93\x90\xb0"sv, R"("\U00013430")"sv},
    {"\xe0\xa3\x93"sv, R"("࣓")"sv},
    {"\xd8\x80"sv, R"("\u0600")"sv},
    {"🩰"sv, R"("🩰")"sv},
    {"\xf0\x9f\xa9\xbf"sv, R"("\U0001fa7f")"sv},
    {"𪛝"sv, R"("𪛝")"sv},
    {"\xf0\xaa\x9b\x9e"sv, R"("\U0002a6de")"sv},
    {"𱍉"sv, R"("𱍉")"sv},
    {"\xf0\xb1\x8d\x8b"sv, R"("\U0003134b")"sv},
    {"x\xc2\xa0y\xffz\xe3\x80\x80"sv, R"("x\u00a0y\xffz\u3000")"sv},
    {"C:\\path\\to\\file"sv, R"("C:\\path\\to\\file")"sv},
    {"{\"json\":true}"sv, R"("{\"json\":true}")"sv},
};

TEST(QuoteTest, MatchesGo) {
  for (const auto& c : kQuoteCases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << Quote(c.in);
  }
}

// Appends the UTF-8 form of r.
void AppendUtf8(std::string& out, char32_t r) {
  // Four bytes hold the longest form, that of U+10000 to U+10FFFF. The caller must keep surrogates
  // and larger values out, since nothing here checks for them.
  char buf[4];
  std::size_t n;
  if (r < 0x80) {
    buf[0] = static_cast<char>(r);
    n = 1;
  } else if (r < 0x800) {
    // The lead byte's high bits give the length and its low bits the top of the rune: U+00E9 gives
    // 0xC0 | 3 = 0xC3, followed by 0xA9.
    buf[0] = static_cast<char>(0xC0 | (r >> 6));
    n = 2;
  } else if (r < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (r >> 12));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (r >> 18));
    n = 4;
  }
  for (std::size_t i = 1; i < n; ++i) {
    // Each following byte takes six bits, highest first. For U+20AC, n is 3 and the lead byte
    // 0xE2; i = 1 shifts by 6 and gives 0x82, i = 2 shifts by 0 and gives 0xAC.
    buf[i] = static_cast<char>(0x80 | ((r >> (6 * (n - 1 - i))) & 0x3F));
  }
  // The length is passed because buf has no terminator and rune 0 is itself a zero byte.
  out.append(buf, n);
}

// Every rune that Go's unicode.IsPrint accepts is kept as is and every other one escaped: the
// count and the sum of the runes kept match Go 1.19's printable set (143680 runes summing to
// 14795701354, '"' and '\\' included although Quote always escapes those two).
TEST(QuoteTest, PrintableSetMatchesGo) {
  std::string all;
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    if (r < 0xD800 || r > 0xDFFF) AppendUtf8(all, r);  // surrogates have no UTF-8 form
  }
  const std::string quoted = Quote(all);
  // Without two characters, the size minus 2 below would wrap around.
  ASSERT_GE(quoted.size(), 2u);
  std::string_view rest(quoted);
  rest = rest.substr(1, rest.size() - 2);
  // Starts with the quote and the backslash already counted (34 + 92 = 126), because the loop
  // skips them along with the other escapes. The sum needs 64 bits: the expected total is above
  // 2^32.
  std::uint64_t count = 2, sum = '"' + '\\';
  while (!rest.empty()) {
    if (rest[0] == '\\') {
      const std::size_t width = rest[1] == 'x' ? 4 : rest[1] == 'u' ? 6 : rest[1] == 'U' ? 10 : 2;
      rest.remove_prefix(width);
      continue;
    }
    const DecodedRune d = DecodeRune(rest);
    // The width tells a decoding failure from a real U+FFFD, which is printable, stands in the
    // output as three bytes and must be counted.
    ASSERT_FALSE(d.rune == kRuneError && d.width == 1) << "Quote wrote invalid UTF-8";
    ++count;
    sum += d.rune;
    rest.remove_prefix(d.width);
  }
  EXPECT_EQ(count, 143680u);
  // The count alone would still match if one rune were wrongly kept and another wrongly escaped;
  // the sum notices such a swap.
  EXPECT_EQ(sum, 14795701354u);
}

TEST(QuoteTest, ListMatchesGo) {
  struct Case {
    // Owns its strings, since QuoteList takes a vector of std::string rather than views.
    std::vector<std::string> in;
    std::string_view want;
  };
  // Taken from Go 1.19: fmt.Sprintf("%q", []string{...}).
  const Case cases[] = {
      {{""}, R"([""])"sv},
      {{"a"}, R"(["a"])"sv},
      {{"a", "b"}, R"(["a" "b"])"sv},
      {{"a b", "c\"d", "\xff", "é"}, R"(["a b" "c\"d" "\xff" "é"])"sv},
      {{"", ""}, R"(["" ""])"sv},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteList(c.in), c.want);
}

TEST(QuoteTest, TimeValueMatchesGo) {
  // Taken from Go 1.19: the error of time.ParseDuration(in), which quotes in with the time
  // package's own quoting.
  constexpr QuoteCase cases[] = {
      {"x\"y\\z"sv, R"(time: invalid duration "x\"y\\z")"sv},
      {"\x00\x1f\x7f"sv, "time: invalid duration \"\\x00\\x1f\x7f\""sv},
      {"é"sv, R"(time: invalid duration "\xc3\xa9")"sv},
      {"\xff"sv, R"(time: invalid duration "\xff")"sv},
      {"�"sv, R"(time: invalid duration "\xef\xbf\xbd")"sv},
      {"a�"sv, R"(time: invalid duration "a\xef\xbf\xbd")"sv},
      {"\xef\xbf"sv, R"(time: invalid duration "\xef\xbf")"sv},
      {"µ"sv, R"(time: invalid duration "\xc2\xb5")"sv},
  };
  for (const auto& c : cases) {
    // The prefix is added here, so just the quoted part comes from the code under test. Unlike
    // Quote, it escapes é byte by byte and leaves 0x7f as it is.
    EXPECT_EQ("time: invalid duration " + QuoteTimeValue(c.in), c.want);
  }
}

}  // namespace
}  // namespace pelmor::base
