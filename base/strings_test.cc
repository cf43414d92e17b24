/*
 * Checks the string helpers against tables of inputs and expected results, most of them recorded
 * from Go. The tables lean on edge cases: empty input, separators at either end, white space
 * outside ASCII and bytes that are not valid UTF-8. A last test ties Split and Join together by a
 * round trip instead of fixed results.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace pelmor::base {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using Strings = std::vector<std::string>;

// Taken from Go 1.19: strings.TrimSpace(in).
TEST(StringsTest, TrimSpaceMatchesGo) {
  struct Case {
    std::string_view in, want;
  };
  // The sv suffix keeps embedded NULs, which a plain C string would end at. Some bytes are in
  // octal because a hex escape takes in every hex digit that follows: "\x80b" would be read as one
  // escape, while "\200b" is the byte 0x80 and then a b. U+200B, U+FEFF, U+180E and the controls
  // 0x1C and 0x1F are not white space here and must stay, as must stray or cut-off UTF-8 bytes.
  constexpr Case cases[] = {
      {""sv, ""sv},
      {" "sv, ""sv},
      {"abc"sv, "abc"sv},
      {"  abc  "sv, "abc"sv},
      {"\t\n\x0b\x0c\r abc \r\n"sv, "abc"sv},
      {"a b"sv, "a b"sv},
      {" a  b\tc\n"sv, "a  b\tc"sv},
      {"\xc2\x85x\xc2\x85"sv, "x"sv},
      {"\xc2\xa0x\xc2\xa0"sv, "x"sv},
      {"\xe1\x9a\x80x\xe2\x80\x80\xe2\x80\x8a"sv, "x"sv},
      {"\xe2\x80\xa8\xe2\x80\xa9x\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80"sv, "x"sv},
      {"\xe2\x80\x8bx\xe2\x80\x8b"sv, "\xe2\x80\x8bx\xe2\x80\x8b"sv},
      {"\xef\xbb\xbfx"sv, "\xef\xbb\xbfx"sv},
      {"\x1cx\x1f"sv, "\x1cx\x1f"sv},
      {"\xffx\xff"sv, "\xffx\xff"sv},
      {"\xc2"sv, "\xc2"sv},
      {"x\xc2"sv, "x\xc2"sv},
      {"\xe2\x80\xc2\xa0"sv, "\xe2\x80"sv},
      {"\xc2\xa0\xe2\x80"sv, "\xe2\x80"sv},
      {"a\xe3\x80\200b\xc2\240c"sv, "a\xe3\x80\200b\xc2\240c"sv},
      {"é ü"sv, "é ü"sv},
      {"\0a\0"sv, "\0a\0"sv},
      {"\xe1\xa0\x8e x"sv, "\xe1\xa0\x8e x"sv},
      {"\xc2\x85"sv, ""sv},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

// Taken from Go 1.19: strings.Fields(in).
TEST(StringsTest, FieldsMatchesGo) {
  struct Case {
    std::string_view in;
    Strings want;
  };
  // The same inputs as for TrimSpace, so the two can be compared: " a  b\tc\n" keeps its inner
  // spaces when trimmed but falls into three fields here. The table is const and not constexpr
  // because its vectors allocate.
  const Case cases[] = {
      {""sv, {}},
      {" "sv, {}},
      {"abc"sv, {"abc"s}},
      {"  abc  "sv, {"abc"s}},
      {"\t\n\x0b\x0c\r abc \r\n"sv, {"abc"s}},
      {"a b"sv, {"a"s, "b"s}},
      {" a  b\tc\n"sv, {"a"s, "b"s, "c"s}},
      {"\xc2\x85x\xc2\x85"sv, {"x"s}},
      {"\xc2\xa0x\xc2\xa0"sv, {"x"s}},
      {"\xe1\x9a\x80x\xe2\x80\x80\xe2\x80\x8a"sv, {"x"s}},
      {"\xe2\x80\xa8\xe2\x80\xa9x\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80"sv, {"x"s}},
      {"\xe2\x80\x8bx\xe2\x80\x8b"sv, {"\xe2\x80\x8bx\xe2\x80\x8b"s}},
      {"\xef\xbb\xbfx"sv, {"\xef\xbb\xbfx"s}},
      {"\x1cx\x1f"sv, {"\x1cx\x1f"s}},
      {"\xffx\xff"sv, {"\xffx\xff"s}},
      {"\xc2"sv, {"\xc2"s}},
      {"x\xc2"sv, {"x\xc2"s}},
      {"\xe2\x80\xc2\xa0"sv, {"\xe2\x80"s}},
      {"\xc2\xa0\xe2\x80"sv, {"\xe2\x80"s}},
      {"a\xe3\x80\200b\xc2\240c"sv, {"a"s, "b"s, "c"s}},
      {"é ü"sv, {"é"s, "ü"s}},
      {"\0a\0"sv, {"\0a\0"s}},
      {"\xe1\xa0\x8e x"sv, {"\xe1\xa0\x8e"s, "x"s}},
      {"\xc2\x85"sv, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Fields(c.in), c.want) << c.in;
}

// Taken from Go 1.19: strings.Split(in, sep).
TEST(StringsTest, SplitMatchesGo) {
  struct Case {
    std::string_view in, sep;
    Strings want;
  };
  // Matches are taken from the left and do not overlap: "aaa" cut at "aa" gives "" and "a", and
  // "a--b---c" cut at "--" leaves the third dash with the c. The 0xFF separator shows that the
  // search works on bytes and needs no valid UTF-8.
  const Case cases[] = {
      {""sv, ","sv, {""s}},
      {","sv, ","sv, {""s, ""s}},
      {"a"sv, ","sv, {"a"s}},
      {"a,b,c"sv, ","sv, {"a"s, "b"s, "c"s}},
      {"a,b,"sv, ","sv, {"a"s, "b"s, ""s}},
      {",a,,b"sv, ","sv, {""s, "a"s, ""s, "b"s}},
      {"a, b"sv, ", "sv, {"a"s, "b"s}},
      {"abcabc"sv, "abc"sv, {""s, ""s, ""s}},
      {"aaa"sv, "aa"sv, {""s, "a"s}},
      {"a--b---c"sv, "--"sv, {"a"s, "b"s, "-c"s}},
      {"key=value=x"sv, "="sv, {"key"s, "value"s, "x"s}},
      {"no sep"sv, "|"sv, {"no sep"s}},
      {"é,ü"sv, ","sv, {"é"s, "ü"s}},
      {"a\377b\377c"sv, "\xff"sv, {"a"s, "b"s, "c"s}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.in, c.sep), c.want) << c.in;
}

TEST(StringsTest, SplitWithoutSeparatorCutsRunes) {
  // The pieces are 1, 2, 1 and 3 bytes wide; the invalid 0xFF is a piece by itself.
  EXPECT_EQ(Split("aé\xff日"sv, ""), (Strings{"a", "é", "\xff", "日"}));
  // No parts at all, unlike the single empty part that "" gives with a real separator.
  EXPECT_EQ(Split("", ""), Strings{});
}

// Taken from Go 1.19: the lines a bufio.Scanner reads from in.
TEST(StringsTest, DropCRTakesOneCarriageReturnAtTheEnd) {
  EXPECT_EQ(DropCR("a\r"), "a");
  // Only the last of several carriage returns goes, and one that is not at the end stays.
  EXPECT_EQ(DropCR("a\r\r"), "a\r");
  EXPECT_EQ(DropCR("\ra"), "\ra");
  EXPECT_EQ(DropCR(""), "");
}

TEST(StringsTest, SplitLinesMatchesGo) {
  struct Case {
    std::string_view in;
    Strings want;
  };
  // A final "\n" ends a line and does not start another, so "\n" is one empty line and "a\n"
  // equals "a". A lone "\r" is still a line, an empty one, since its carriage return is dropped
  // only after the empty tail has been removed.
  const Case cases[] = {
      {""sv, {}},
      {"\n"sv, {""s}},
      {"\n\n"sv, {""s, ""s}},
      {"a"sv, {"a"s}},
      {"a\n"sv, {"a"s}},
      {"a\nb"sv, {"a"s, "b"s}},
      {"a\nb\n"sv, {"a"s, "b"s}},
      {"a\n\nb\n\n"sv, {"a"s, ""s, "b"s, ""s}},
      {"a\r\nb\r\n"sv, {"a"s, "b"s}},
      {"a\r\n\r\n"sv, {"a"s, ""s}},
      {"a\r"sv, {"a"s}},
      {"a\r\r\n"sv, {"a\r"s}},
      {"\r"sv, {""s}},
      {"\r\n"sv, {""s}},
      {"a\rb\n"sv, {"a\rb"s}},
      {" a \n b "sv, {" a "s, " b "s}},
      {"a\n\r"sv, {"a"s, ""s}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitLines(c.in), c.want) << c.in;
}

// Taken from Go 1.19: strings.Join(parts, ", ").
TEST(StringsTest, JoinMatchesGo) {
  struct Case {
    Strings parts;
    std::string_view want;
  };
  // No parts and one empty part both join to "", so the number of parts cannot always be told from
  // the result.
  const Case cases[] = {
      {{}, ""sv},           {{""s}, ""sv},
      {{"a"s}, "a"sv},      {{"a"s, "b"s}, "a, b"sv},
      {{""s, ""s}, ", "sv}, {{"a"s, ""s, "c"s}, "a, , c"sv},
  };
  for (const auto& c : cases) EXPECT_EQ(Join(c.parts, ", "), c.want);
}

TEST(StringsTest, JoinUndoesSplit) {
  // Holds because Split keeps empty parts: ",x," becomes "", "x" and "", and Join puts both commas
  // back.
  for (std::string_view s : {""sv, ","sv, "a,b,,c"sv, ",x,"sv})
    EXPECT_EQ(Join(Split(s, ","), ","), s);
}

}  // namespace
}  // namespace pelmor::base
