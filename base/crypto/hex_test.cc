#include "base/crypto/hex.h"

#include <gtest/gtest.h>

namespace pelmor::crypto {
namespace {

TEST(HexTest, EncodesLowerCase) {
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexEncode(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
  EXPECT_EQ(HexEncode("\xde\xad\xbe\xef"), "deadbeef");
}

// Cases and texts taken from Go 1.19's hex.DecodeString.
TEST(HexTest, DecodesAsGo) {
  struct Case {
    std::string_view in;
    std::string_view out;
    std::string_view error;
  };
  const Case kCases[] = {
      {"", "", ""},
      {"00ff", std::string_view("\x00\xff", 2), ""},
      {"DEADbeef", "\xde\xad\xbe\xef", ""},
      {"g0", "", "encoding/hex: invalid byte: U+0067 'g'"},
      {"0g", "", "encoding/hex: invalid byte: U+0067 'g'"},
      {"abc", "", "encoding/hex: odd length hex string"},
      {"abg", "", "encoding/hex: invalid byte: U+0067 'g'"},
      {"0", "", "encoding/hex: odd length hex string"},
      {"zz1", "", "encoding/hex: invalid byte: U+007A 'z'"},
      {std::string_view("a\x00", 2), "", "encoding/hex: invalid byte: U+0000"},
      {"a\xe9", "", "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
      {"a\xad", "", "encoding/hex: invalid byte: U+00AD"},
      {"a\xa0", "", "encoding/hex: invalid byte: U+00A0"},
      {"a ", "", "encoding/hex: invalid byte: U+0020 ' '"},
      {"a\x7f", "", "encoding/hex: invalid byte: U+007F"},
      {"a\xff", "", "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
      {"12345", "", "encoding/hex: odd length hex string"},
  };
  for (const Case& c : kCases) {
    auto got = HexDecode(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.error) << c.in;
    }
  }
}

TEST(HexTest, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(HexDecode(HexEncode(all)).value(), all);
}

}  // namespace
}  // namespace pelmor::crypto
