/*
 * Checks both integer parsers against tables of texts, where nullopt marks a text that must be
 * refused.
 */
#include "base/parse_int.h"

#include <gtest/gtest.h>

namespace pelmor::base {
namespace {

// Cases as Go 1.19's strconv.ParseInt(s, 10, 64) and ParseUint(s, 10, 64) answer them.
TEST(ParseIntTest, SignedAsGo) {
  // The limits come in pairs, the last value that fits and the first that does not, on both sides
  // of zero. The refused texts cover a missing number, a doubled sign, spaces, and the prefix and
  // underscore forms that base 10 does not take.
  struct Case {
    std::string_view text;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseInt64(c.text), c.want) << c.text;
}

TEST(ParseIntTest, UnsignedAsGo) {
  // Even "+1" is refused here, though the signed parser takes it.
  struct Case {
    std::string_view text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseUint64(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace pelmor::base
