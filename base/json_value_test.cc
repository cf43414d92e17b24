/*
 * Feeds JSON text to the value type and compares what comes back. The tables mostly parse and then
 * encode, so one expected string covers decoding, repeated keys, sorting and escaping together.
 * Stored order is checked through members() instead, since encoding sorts the keys and would hide
 * it. Other tests build values by hand, nest them to the depth limit or hold one in a record.
 */
#include "base/json_value.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>

namespace pelmor::base {
namespace {

using namespace std::literals;

// A parse failure becomes text starting with "error: ", which no encoded JSON can start with, so
// one table can hold both good and bad input.
std::string RoundTrip(std::string_view text) {
  Result<JsonValue> v = ParseJson(text);
  if (!v) return "error: " + v.error().message();
  return v->Encode();
}

// What Go 1.19 writes for json.Marshal of the `any` that a Decoder with UseNumber reads.
TEST(JsonValueTest, EncodesAsGoEncodesTheMapItDecoded) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {R"({"b":1,"a":[true,null,"x"],"c":{"z":1.50,"y":-0}})",
       R"({"a":[true,null,"x"],"b":1,"c":{"y":-0,"z":1.50}})"},
      {R"({"k":1,"k":2,"a":3})", R"({"a":3,"k":2})"},
      {R"({"s":"<&>\u2028\ud800","n":12345678901234567890123})",
       "{\"n\":12345678901234567890123,\"s\":\"\\u003c\\u0026\\u003e\\u2028\xEF\xBF\xBD\"}"},
      {"[1e400]", "[1e400]"},
      {" {} ", "{}"},
      {"[]", "[]"},
      {R"({"a":})", "error: invalid character '}' looking for beginning of value"},
      {"[1,2", "error: unexpected end of JSON input"},
      {" 1 2", "error: invalid character '2' after top-level value"},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundTrip(c.in), c.want) << c.in;
}

// Sorted by key, the places are 1 (a), 0 (z), 2 (z). Place 2 is dropped after its 3 moves to place
// 0, which leaves z:3, a:2.
TEST(JsonValueTest, KeepsTheOrderOfFirstKeysAndTheLastValue) {
  Result<JsonValue> v = ParseJson(R"({"z":1,"a":2,"z":3})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members().size(), 2u);
  EXPECT_EQ(v->members()[0].first, "z");
  EXPECT_EQ(v->members()[0].second.AsInt64(), 3);
  EXPECT_EQ(v->members()[1].first, "a");
}

TEST(JsonValueTest, ReadsItsPartsByType) {
  Result<JsonValue> v = ParseJson(R"({"s":"x","b":false,"n":-42,"f":2.5,"l":[1],"o":{}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("s")->AsString(), "x");
  EXPECT_EQ(v->Find("b")->AsBool(), false);
  EXPECT_EQ(v->Find("n")->AsInt64(), -42);
  // The integer parse stops at the '.' of 2.5, short of the end of the text, so there is no int64
  // rather than a truncated 2.
  EXPECT_EQ(v->Find("f")->AsInt64(), std::nullopt);
  EXPECT_EQ(v->Find("f")->AsFloat64(), 2.5);
  EXPECT_EQ(v->Find("s")->AsBool(), std::nullopt);
  EXPECT_EQ(v->Find("l")->items().size(), 1u);
  EXPECT_TRUE(v->Find("o")->is_object());
  EXPECT_EQ(v->Find("missing"), nullptr);
  // A string has no members to search, so a lookup in it gives nullptr just as an absent key does.
  EXPECT_EQ(v->Find("s")->Find("s"), nullptr);
}

// json.Number's Int64 and Float64 in Go 1.19.
TEST(JsonValueTest, NumbersReadAsGosJsonNumber) {
  // The two long integers sit on either side of the int64 limit, 2^63 - 1. For doubles the ends
  // differ: 1e-400 underflows to 0, while 1e400 overflows and gives nullopt.
  const struct {
    std::string_view text;
    std::optional<std::int64_t> int64;
    std::optional<double> float64;
  } cases[] = {
      {"1", 1, 1.0},
      {"-0", 0, -0.0},
      {"1.0", std::nullopt, 1.0},
      {"1e3", std::nullopt, 1000.0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), 9223372036854775807.0},
      {"9223372036854775808", std::nullopt, 9223372036854775808.0},
      {"1e-400", std::nullopt, 0.0},
      {"0.000001e-330", std::nullopt, 0.0},
      {"123456789e300", std::nullopt, 1.23456789e308},
      {"1e400", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Result<JsonValue> v = JsonValue::Number(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->AsInt64(), c.int64) << c.text;
    EXPECT_EQ(v->AsFloat64(), c.float64) << c.text;
  }
  EXPECT_FALSE(JsonValue::Number("01"));
  // This parses as the number 1, but the kept text is one byte against two given, and that length
  // check rejects it. The quoted "1" below parses too, and fails on its type.
  EXPECT_FALSE(JsonValue::Number("1 "));
  EXPECT_FALSE(JsonValue::Number("\"1\""));
}

TEST(JsonValueTest, BuildsValuesToEncode) {
  JsonValue args = JsonValue::Object({{"name", "net1"}, {"up", true}, {"size", 128LL << 20}});
  args.Set("backend", JsonValue::Object({{"type", "null"}, {"data", JsonValue::Object()}}));
  args.Set("name", "net2");
  // Starts as null and turns into an array at the first Append.
  JsonValue list;
  list.Append(1);
  list.Append(nullptr);
  args.Set("list", std::move(list));
  EXPECT_EQ(
      args.Encode(),
      R"({"backend":{"data":{},"type":"null"},"list":[1,null],"name":"net2","size":134217728,)"
      R"("up":true})");
}

// As deep as the scanner lets a value nest: read, written and freed without running out of stack.
TEST(JsonValueTest, NestsAsDeepAsTheScannerAllows) {
  const std::string arrays = std::string(10000, '[') + std::string(10000, ']');
  Result<JsonValue> v = ParseJson(arrays);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Encode(), arrays);
  std::string objects;
  // Each turn opens one more object, and the innermost holds 1, so 10,000 closing braces balance
  // the text.
  for (int i = 0; i < 10000; ++i) objects += R"({"a":)";
  objects += "1" + std::string(10000, '}');
  v = ParseJson(objects);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Encode(), objects);
  // One more array around the 10,000 makes 10,001 levels, which the scanner refuses.
  EXPECT_FALSE(ParseJson("[" + arrays + "]"));
}

// A value sits in a record as Go's `any` field does.
struct Holder {
  std::string kind;
  JsonValue data;
};
PELMOR_JSON_FIELDS(Holder, (kind, "kind"), (data, "data", kOmitEmpty));

TEST(JsonValueTest, IsAFieldOfARecord) {
  Result<Holder> h = DecodeJson<Holder>(R"({"kind":"k","data":{"x":[1,"2"]}})");
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->data.Encode(), R"({"x":[1,"2"]})");
  // The empty braces make a null value, the one kind Codec::Empty counts as empty, so kOmitEmpty
  // leaves "data" out.
  EXPECT_EQ(*EncodeJson(Holder{"k", {}}), R"({"kind":"k"})");
}

}  // namespace
}  // namespace pelmor::base
