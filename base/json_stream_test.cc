/*
 * Checks where a stream scanner places the end of the first JSON value, and that cutting the
 * stream into other pieces changes nothing. Scan keeps the call order, Feed until it answers or
 * fails and then Finish, and folds the result into an Outcome the tables compare as text. Other
 * tests cover the two end-of-stream sentinels, an answer that stays fixed, and the time spent on
 * an array that never closes.
 */
#include "base/json_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "testing/linear_time.h"

namespace pelmor::base {
namespace {

using namespace std::literals;

struct Outcome {
  std::string length_or_error;
  bool eof = false;
  bool unexpected_eof = false;
};

// Feeds text in pieces of `piece` bytes, then ends the stream.
Outcome Scan(std::string_view text, std::size_t piece) {
  JsonValueEnd end;
  for (std::size_t i = 0; i < text.size(); i += piece) {
    Result<std::optional<std::size_t>> n = end.Feed(text.substr(i, piece));
    // A syntax error met while feeding leaves both flags false, since the stream had not ended.
    if (!n) return {"error: " + n.error().message()};
    if (*n) return {std::to_string(**n)};
  }
  // Reached when no piece settled the value: "123" ends here because another digit could have
  // followed, while the space in "123 " settles it at 3.
  Result<std::size_t> n = end.Finish();
  if (n) return {std::to_string(*n)};
  return {"error: " + n.error().message(), n.error().Is(kErrEOF), n.error().Is(kErrUnexpectedEOF)};
}

// Lengths and errors as Go's json.Decoder reads the first value of these streams (Go 1.19).
TEST(JsonValueEndTest, EndsWhereGosDecoderDoesInEveryPiecing) {
  const struct {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"", "error: EOF"},
      {" \n\t", "error: EOF"},
      {"{}", "2"},
      {" {\"a\":[1,2]} trailing", "12"},
      {"[1] [2]", "3"},
      {"123", "3"},
      {"123 ", "3"},
      {"12,", "2"},
      {"\"a\\\"b\"x", "6"},
      {"true", "4"},
      {"nul", "error: unexpected EOF"},
      {"{\"a\":", "error: unexpected EOF"},
      {"\"open", "error: unexpected EOF"},
      {"{\"a\" 1}", "error: invalid character '1' after object key"},
      {"]", "error: invalid character ']' looking for beginning of value"},
      {"-", "error: unexpected EOF"},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{4096}}) {
      EXPECT_EQ(Scan(c.text, piece).length_or_error, c.want)
          << "text " << c.text << " in pieces of " << piece;
    }
  }
}

TEST(JsonValueEndTest, EndsOfStreamAreSentinels) {
  EXPECT_TRUE(Scan("  ", 1).eof);
  EXPECT_FALSE(Scan("  ", 1).unexpected_eof);
  EXPECT_TRUE(Scan("[1,", 1).unexpected_eof);
  EXPECT_FALSE(Scan("[1,", 1).eof);
}

TEST(JsonValueEndTest, AnAnswerStands) {
  JsonValueEnd end;
  ASSERT_EQ(*end.Feed("[1]"), std::optional<std::size_t>(3));
  EXPECT_EQ(*end.Feed("garbage"), std::optional<std::size_t>(3));
  EXPECT_EQ(*end.Finish(), 3u);
}

// Seconds to scan `size` bytes of an array that never closes, in 4 KiB pieces.
double SecondsForUnterminated(std::size_t size) {
  std::string text = "[";
  while (text.size() < size) text += "\"abcdefgh\",12345,";
  const auto start = std::chrono::steady_clock::now();
  JsonValueEnd end;
  for (std::size_t i = 0; i < text.size(); i += 4096) {
    // The array stays open, so a piece that gave a length or an error would mean the scanner lost
    // its state between pieces.
    EXPECT_EQ(*end.Feed(std::string_view(text).substr(i, 4096)), std::nullopt);
  }
  EXPECT_TRUE(end.Finish().error().Is(kErrUnexpectedEOF));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Scanning a stream that never closes passes over each byte once.
TEST(JsonValueEndTest, ScanTimeGrowsLinearlyWithTheStream) {
  testing::ExpectLinearTime(SecondsForUnterminated);
}

}  // namespace
}  // namespace pelmor::base
