// Long values: the engine passes over plain runs of strings and numbers in blocks, so every
// special byte is tried at every offset of a block, in strings far longer than one. The pieces'
// texts are Go 1.19's.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace pelmor::base {
namespace {

struct Text {
  std::string text;
};
PELMOR_JSON_FIELDS(Text, (text, "text"));

struct Blob {
  Bytes data;
};
PELMOR_JSON_FIELDS(Blob, (data, "data"));

// A value, its text from json.Marshal (without the quotes) and what json.Unmarshal of that text
// gives back. No piece starts with a byte that could complete one that another piece ends with.
struct EncodePiece {
  std::string_view value;
  std::string_view encoded;
  std::string_view decoded;
};
constexpr EncodePiece kEncodePieces[] = {
    {"\"", "\\\"", "\""},
    {"\\", "\\\\", "\\"},
    {"\n", "\\n", "\n"},
    {"\r", "\\r", "\r"},
    {"\t", "\\t", "\t"},
    {"\x01", "\\u0001", "\x01"},
    {"\x1f", "\\u001f", "\x1f"},
    {"<", "\\u003c", "<"},
    {">", "\\u003e", ">"},
    {"&", "\\u0026", "&"},
    {"\x7f", "\x7f", "\x7f"},
    {"é", "é", "é"},
    {"€", "€", "€"},
    {"😀", "😀", "😀"},
    {"\u2028", "\\u2028", "\u2028"},
    {"\u2029", "\\u2029", "\u2029"},
    {"\xe2\x80\xa7", "\xe2\x80\xa7", "\xe2\x80\xa7"},
    {"\xff", "\\ufffd", "\uFFFD"},
    {"\x80", "\\ufffd", "\uFFFD"},
    {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd", "\uFFFD\uFFFD\uFFFD"},
    {"\xc0\xaf", "\\ufffd\\ufffd", "\uFFFD\uFFFD"},
    {"\xe2\x80!", "\\ufffd\\ufffd!", "\uFFFD\uFFFD!"},
    {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd", "\uFFFD\uFFFD\uFFFD\uFFFD"},
};

// A piece of a string literal as it stands between the quotes and what json.Unmarshal reads.
struct DecodePiece {
  std::string_view literal;
  std::string_view value;
};
constexpr DecodePiece kDecodePieces[] = {
    {"\\u0041", "A"},
    {"\\ud83d\\ude00", "😀"},
    {"\\ud800", "\uFFFD"},
    {"\\ud800\\u0041", "\uFFFDA"},
    {"\\/", "/"},
    {"\\b\\f", "\b\f"},
    {"\\\"", "\""},
    {"\\\\", "\\"},
    {"é", "é"},
    {"\xff", "\uFFFD"},
    {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
    {"\xe2\x80!", "\uFFFD\uFFFD!"},
    {"<&>", "<&>"},
    {"\u2028", "\u2028"},
};

std::string Filler(std::mt19937& rng) {
  static constexpr std::string_view kPlain = "abcxyz ABC019-_.,;:{}[]'/~";
  std::string s(rng() % 40, ' ');
  for (char& c : s) c = kPlain[rng() % kPlain.size()];
  return s;
}

TEST(JsonLongTest, StringsEncodeAndDecodeAsGo) {
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    std::string value, encoded, decoded;
    for (int k = 0, n = static_cast<int>(rng() % 12); k < n; ++k) {
      const std::string filler = Filler(rng);
      const EncodePiece& p = kEncodePieces[rng() % std::size(kEncodePieces)];
      value += filler;
      value += p.value;
      encoded += filler;
      encoded += p.encoded;
      decoded += filler;
      decoded += p.decoded;
    }
    const std::string filler = Filler(rng);
    value += filler;
    encoded = "\"" + encoded + filler + "\"";
    decoded += filler;
    ASSERT_EQ(EncodeJson(value).value(), encoded) << value;
    ASSERT_EQ(DecodeJson<std::string>(encoded).value(), decoded) << encoded;
    ASSERT_EQ(EncodeJsonIndent(Text{value}).value(), "{\n  \"text\": " + encoded + "\n}");
    ASSERT_EQ(DecodeFirstJson<Text>("{\"text\":" + encoded + "} tail").value().text, decoded);

    std::string literal, read;
    for (int k = 0, n = static_cast<int>(rng() % 12); k < n; ++k) {
      const std::string more = Filler(rng);
      const DecodePiece& p = kDecodePieces[rng() % std::size(kDecodePieces)];
      literal += more + std::string(p.literal);
      read += more + std::string(p.value);
    }
    ASSERT_EQ(DecodeJson<std::string>("\"" + literal + "\"").value(), read) << literal;
    // Keys go the same way as values.
    const auto keyed = DecodeJson<std::map<std::string, int>>("{\"" + literal + "\":1}").value();
    ASSERT_EQ(keyed.size(), 1u);
    ASSERT_EQ(keyed.begin()->first, read);
  }
}

TEST(JsonLongTest, RawTextCompactsAsGo) {
  std::mt19937 rng(5);
  // Go's compact rewrites these inside strings; the rest stays as it is.
  constexpr EncodePiece kPieces[] = {
      {"<", "\\u003c", ""},
      {">", "\\u003e", ""},
      {"&", "\\u0026", ""},
      {"\u2028", "\\u2028", ""},
      {"\u2029", "\\u2029", ""},
      {"\\n", "\\n", ""},
      {"\xe2\x80\xa7", "\xe2\x80\xa7", ""},
      {"é", "é", ""},
      {"\\u003c", "\\u003c", ""},
  };
  for (int round = 0; round < 2000; ++round) {
    std::string raw = "[ \"", compact = "[\"";
    for (int k = 0, n = static_cast<int>(rng() % 10); k < n; ++k) {
      const std::string filler = Filler(rng);
      const EncodePiece& p = kPieces[rng() % std::size(kPieces)];
      raw += filler + std::string(p.value);
      compact += filler + std::string(p.encoded);
    }
    const std::string digits(1 + rng() % 40, '7');
    raw += "\" , " + digits + " ]";
    compact += "\"," + digits + "]";
    ASSERT_EQ(EncodeJson(RawJson{raw}).value(), compact) << raw;
  }
  // The whole case of Go's, in one text.
  EXPECT_EQ(EncodeJson(RawJson{"[ \"a<b>c&d\u2028e\u2029f\\n\xe2\x80\xa7é\" , "
                               "12345678901234567890 ]"})
                .value(),
            "[\"a\\u003cb\\u003ec\\u0026d\\u2028e\\u2029f\\n\xe2\x80\xa7é\",12345678901234567890]");
}

TEST(JsonLongTest, SyntaxErrorsInLongRunsReadAsGo) {
  const std::string run(37, 'q');
  const std::string digits(41, '9');
  const struct {
    std::string in;
    std::string_view error;
  } cases[] = {
      {"\"" + run + "\x01\"", "invalid character '\\x01' in string literal"},
      {"\"" + run + "\\x\"", "invalid character 'x' in string escape code"},
      {"\"" + run, "unexpected end of JSON input"},
      {"\"" + run + "\"x", "invalid character 'x' after top-level value"},
      {digits + "x", "invalid character 'x' after top-level value"},
      {digits + "." + digits + "e" + digits + "x", "invalid character 'x' after top-level value"},
      {"[" + digits + ".]", "invalid character ']' after decimal point in numeric literal"},
  };
  for (const auto& c : cases) {
    // Every offset in a block: the same text after 0 to 31 spaces.
    for (std::size_t pad = 0; pad < 32; ++pad) {
      const std::string in = std::string(pad, ' ') + c.in;
      EXPECT_EQ(DecodeJson<RawJson>(in).error().message(), c.error) << in;
    }
  }
  EXPECT_EQ(DecodeJson<std::vector<std::int64_t>>("[12345678901234567890123]").error().message(),
            "json: cannot unmarshal number 12345678901234567890123 into Go value of type int64");
}

TEST(JsonLongTest, LongBase64ReadsAsGo) {
  std::mt19937 rng(3);
  for (int round = 0; round < 600; ++round) {
    Bytes data(rng() % 200);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::string text = EncodeJson(Blob{data}).value();
    ASSERT_EQ(DecodeJson<Blob>(text).value().data, data);
    const std::size_t open = text.find(':') + 2;  // the first base64 byte
    const std::size_t close = text.size() - 2;    // the closing quote
    const std::size_t b64_len = close - open;
    if (b64_len == 0) continue;
    const std::size_t at = rng() % b64_len;
    // Go's decoder skips newlines anywhere; escapes unquote before base64 is read.
    std::string edited = text;
    edited.insert(open + at, rng() % 2 ? "\\n" : "\\r");
    ASSERT_EQ(DecodeJson<Blob>(edited).value().data, data) << edited;
    edited = text;
    edited.replace(open + at, 1, fmt::format("\\u{:04x}", static_cast<int>(text[open + at])));
    ASSERT_EQ(DecodeJson<Blob>(edited).value().data, data) << edited;
    // A bad byte before the padding is named by its offset, plain or not.
    const std::size_t padding = data.size() % 3 == 0 ? 0 : 3 - data.size() % 3;
    if (at >= b64_len - padding) continue;
    for (std::string_view bad : {"!", "é", "\\u0021"}) {
      edited = text;
      edited.replace(open + at, 1, bad);
      ASSERT_EQ(DecodeJson<Blob>(edited).error().message(),
                fmt::format("illegal base64 data at input byte {}", at))
          << edited;
    }
  }
}

}  // namespace
}  // namespace pelmor::base
