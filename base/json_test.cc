/*
 * Pins the codec's output and error texts byte for byte against tables taken from Go. Inner and
 * Sample are registered through the field macro and carry most tests; FullSample fills a Sample,
 * and Encoded folds an encoding or its error into one string that a table can hold. Scalars are
 * checked first, then whole records, then decoding, where each input goes through four entry
 * points and the decoded record is encoded again for comparison. The last test edits valid texts
 * at random from a fixed seed and demands an error or a stable round trip.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace pelmor::base {
namespace {

using namespace std::string_view_literals;

// A nested record that Sample holds directly, in a vector, in an optional and in an omitempty
// member. Its own name shows in error texts ahead of the path from the top: a number given for the
// name inside inner is reported as "Go struct field Inner.inner.name", while a wrong value for
// inner itself is reported against Sample.
struct Inner {
  std::string name;
  // Left out of the output at zero, so a default Inner encodes as {"name":""}, while -1 is not
  // empty and is written.
  std::int64_t count = 0;
};
// The quoted key is what the text carries, and kOmitEmpty applies to the one member it follows:
// name has no such mark and is written even when it is the empty string.
PELMOR_JSON_FIELDS(Inner, (name, "name"), (count, "count", kOmitEmpty));

// One field of each kind the codec knows, with and without omitempty; the same struct was run
// through Go 1.19 to make the tables below.
struct Sample {
  // Takes most of the escape, bad UTF-8 and syntax cases in the decode table. A null in the input
  // leaves the string as it was and is no type error, unlike a number, bool, array or object.
  std::string s;
  // Accepts integer text alone: 1.5 and also 1e3 are refused, although the latter is a whole
  // number, and so is the quoted "5". One below the minimum, -9223372036854775809, is a range
  // error that quotes the number.
  std::int64_t i = 0;
  // Covers the upper half of the unsigned range, which does not fit a signed 64-bit integer.
  // 18446744073709551615 is read exactly; one more, or -1, is an error naming uint64.
  std::uint64_t u = 0;
  // Overflow and underflow differ here: 1e400 is an error, while 1e-400 quietly becomes 0. The
  // sign of zero survives, so -0.0 comes back out as -0.
  double f = 0;
  // Formatted at its own width. 0.1 read into this field prints as 0.1 again; widened to double
  // first, it would need the longer digits of the float's exact value.
  float f32 = 0;
  bool b = false;
  // Has no omitempty, so an absent value is written as null instead of disappearing.
  std::optional<std::string> opt;
  // Omission depends on the optional being absent, not on the string inside: nullopt drops the
  // member, but a present empty string is still written as "opt_omit":"".
  std::optional<std::string> opt_omit;
  // A plain vector has no null state. It encodes as [] when empty, and a null in the input also
  // ends as [] when the record started empty.
  std::vector<std::string> list;
  // The optional around the vector keeps null and [] apart: nullopt is written as null, an engaged
  // empty vector as []. The decode table checks both directions.
  std::optional<std::vector<std::string>> nil_list;
  // Keys come out in the map's own byte order, whatever the order they were inserted in. A bad
  // value is reported under the member's name with the element type int64; an array in place of
  // the object names map[string]int64.
  std::map<std::string, std::int64_t> counts;
  // Written as padded base64. Reading also takes an array of numbers, so [1,2,255] encodes again
  // as "AQL/", and 256 is refused as out of range for uint8. A newline inside the base64 text is
  // skipped.
  Bytes bytes;
  // Holds JSON text, not a parsed value. Empty text is written as null, and a number keeps its
  // spelling, so 12.50 stays 12.50 after a round trip.
  RawJson raw;
  // Travels as a whole number of nanoseconds: 1500000000 is one and a half seconds. A string such
  // as "1s" is a type error that names time.Duration. The braces give the zero which the empty
  // record's text expects.
  Duration d{};
  Inner inner;
  // Element errors carry no index: a string for count in the first element is reported as
  // Inner.inners.count.
  std::vector<Inner> inners;
  // Starts absent and is written as null. An object in the input creates the Inner, with defaults
  // for what the object leaves out: {"count":3} gives {"name":"","count":3}.
  std::optional<Inner> inner_ptr;
  // From here to omit_f each member is the omitempty twin of a kind used above, so the empty and
  // the full record between them show when a member disappears.
  std::string omit_s;
  std::int64_t omit_i = 0;
  bool omit_b = false;
  std::vector<std::string> omit_list;
  // Emptiness is about the map and not its values: {"m":0} is written although the value inside is
  // zero.
  std::map<std::string, std::int64_t> omit_map;
  // A struct is never empty for omitempty, as in Go, so this member is written even in the default
  // record, as {"name":""}. The empty-record texts below rely on that.
  Inner omit_inner;
  Bytes omit_bytes;
  // Dropped when there is no text. The text null counts as a value and is written, and so is [ ],
  // compacted to [].
  RawJson omit_raw;
  double omit_f = 0;
  // The signed narrow width: -128 is accepted and 300 is refused with a text that names int8, not
  // the wider type a parser might use on the way.
  std::int8_t small = 0;
  // A byte by itself is a number, 255 for instance, and must not be written as a character or as
  // base64 the way the Bytes members are.
  std::uint8_t byte = 0;
};
// Members are written in the order of this list, not sorted by key, and the tables below spell
// that order out. Moving an entry changes the expected texts, and so does renaming a key, which
// also appears in error paths such as Sample.f32. The struct's own name is part of those paths
// too.
PELMOR_JSON_FIELDS(Sample, (s, "s"), (i, "i"), (u, "u"), (f, "f"), (f32, "f32"), (b, "b"),
                   (opt, "opt"), (opt_omit, "opt_omit", kOmitEmpty), (list, "list"),
                   (nil_list, "nil_list"), (counts, "counts"), (bytes, "bytes"), (raw, "raw"),
                   (d, "d"), (inner, "inner"), (inners, "inners"), (inner_ptr, "inner_ptr"),
                   (omit_s, "omit_s", kOmitEmpty), (omit_i, "omit_i", kOmitEmpty),
                   (omit_b, "omit_b", kOmitEmpty), (omit_list, "omit_list", kOmitEmpty),
                   (omit_map, "omit_map", kOmitEmpty), (omit_inner, "omit_inner", kOmitEmpty),
                   (omit_bytes, "omit_bytes", kOmitEmpty), (omit_raw, "omit_raw", kOmitEmpty),
                   (omit_f, "omit_f", kOmitEmpty), (small, "small"), (byte, "byte"));

// Puts success and failure into one string so that a comparison prints something readable either
// way. The "encode error" prefix is tested for by BadInputGivesAnErrorNeverACrash, so the two have
// to change together.
std::string Encoded(const Sample& s) {
  Result<std::string> out = EncodeJson(s);
  return out ? *out : "encode error: " + out.error().message();
}

// Covers the three treatments a string byte can get: copied, escaped, or replaced because it is
// not valid UTF-8. The expected text includes the surrounding quotes.
TEST(JsonTest, StringsEscapeAsGo) {
  struct Case {
    // Views made with the sv suffix keep their full length. A plain C string would stop at the NUL
    // byte that one of the rows contains and leave the bytes after it untested.
    std::string_view in, want;
  };
  const Case cases[] = {
      {""sv, "\"\""sv},
      {"plain"sv, "\"plain\""sv},
      {"<a href=\"x\">&amp;</a>"sv,
       "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e\""sv},
      {"tab\011nl\012r\015"sv, "\"tab\\tnl\\nr\\r\""sv},
      {"\010\014\000\001\037\177"sv, "\"\\u0008\\u000c\\u0000\\u0001\\u001f\177\""sv},
      {"\342\200\250\342\200\251"sv, "\"\\u2028\\u2029\""sv},
      {"caf\303\251 \360\237\230\200"sv, "\"caf\303\251 \360\237\230\200\""sv},
      {"\377"sv, "\"\\ufffd\""sv},
      {"a\303"sv, "\"a\\ufffd\""sv},
      {"\355\240\200"sv, "\"\\ufffd\\ufffd\\ufffd\""sv},
      {"\300\200"sv, "\"\\ufffd\\ufffd\""sv},
      {"\342\202"sv, "\"\\ufffd\\ufffd\""sv},
      {"\364\220\200\200"sv, "\"\\ufffd\\ufffd\\ufffd\\ufffd\""sv},
      {"\357\277\275"sv, "\"\357\277\275\""sv},
      {"back\\slash \"q\" /"sv, "\"back\\\\slash \\\"q\\\" /\""sv},
      {"\302\240\302\255\302\205"sv, "\"\302\240\302\255\302\205\""sv},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeJson(std::string(c.in)).value(), c.want) << c.want;
    // Valid UTF-8 reads back unchanged.
    if (c.want.find("ufffd") == std::string_view::npos) {
      // Rows with a replaced byte are skipped because the original byte is gone from the text. The
      // row whose input is a real U+FFFD still takes part, since its expected text holds the three
      // raw bytes and not the letters ufffd.
      EXPECT_EQ(DecodeJson<std::string>(c.want).value(), c.in) << c.want;
    }
  }
}

// Checks both the digits, the shortest that read back to the same value, and the choice between
// plain and exponent notation.
TEST(JsonTest, FloatsFormatAsGo) {
  struct Case {
    // Given as hexadecimal literals, which name the exact bits, so a row does not rest on the
    // compiler rounding a decimal literal the same way.
    double in;
    const char* want;
  };
  // The rows sit on both sides of the notation limits. 0.000001 and 100000000000000000000 are
  // still plain, while 1e-7 and 1e+21 take an exponent, with a plus sign for positive ones and no
  // leading zero. Plain numbers longer than their significant digits are filled with zeros, as in
  // 123456789012345680. The ends of the range are present too, from the smallest subnormal,
  // 5e-324, to the largest finite double.
  const Case cases[] = {
      {0x0p+00, "0"},
      {-0x0p+00, "-0"},
      {0x1p+00, "1"},
      {-0x1p+00, "-1"},
      {0x1.999999999999ap-04, "0.1"},
      {0x1.8p+00, "1.5"},
      {0x1.9p+06, "100"},
      {0x1.5af1d78b58c4p+66, "100000000000000000000"},
      {0x1.b1ae4d6e2ef5p+69, "1e+21"},
      {0x1.0bb084255aceep+70, "1.2345e+21"},
      {0x1.b69b4ba630f35p+56, "123456789012345680"},
      {0x1.0c6f7a0b5ed8dp-20, "0.000001"},
      {0x1.ad7f29abcaf48p-24, "1e-7"},
      {0x1.4b3fd5942cd96p-20, "0.000001234"},
      {0x1.421f5f40d8376p-23, "1.5e-7"},
      {0x1p-1074, "5e-324"},
      {0x1.fffffffffffffp+1023, "1.7976931348623157e+308"},
      {0x1p-1074, "5e-324"},
      {0x1.921fb54442d18p+01, "3.141592653589793"},
      {-0x1.12e0be826d695p-32, "-2.5e-10"},
      {0x1.249ad2594c37dp+332, "1e+100"},
      {0x1.5555555555555p-01, "0.6666666666666666"},
      {0x1p+53, "9007199254740992"},
      {0x1.3333333333333p-02, "0.3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeJson(c.in).value(), c.want) << c.want;
    // Decoding Go's text gives back the same double.
    EXPECT_EQ(DecodeJson<double>(c.want).value(), c.in) << c.want;
  }
  // A separate type with a float member, so that the float overload is the one under test. Stored
  // in Case, the numbers would widen to double and print the longer digits of that width.
  struct Case32 {
    float in;
    const char* want;
  };
  // The last row tests the limit at float width. The float nearest to 0.000001 lies slightly below
  // the double of that name, so comparing it as a double would pick exponent notation; the
  // expected text is plain. 3.4028235e+38 is the largest finite float, and 16777216 is 2 to the
  // 24th, where floats stop holding every integer.
  const Case32 cases32[] = {
      {0x1.99999ap-04f, "0.1"},
      {0x1.b1ae4ep+69f, "1e+21"},
      {0x1.5af1d8p+66f, "100000000000000000000"},
      {0x1.421f6p-23f, "1.5e-7"},
      {0x1.fffffep+127f, "3.4028235e+38"},
      {0x1p+24f, "16777216"},
      {0x1.0c6f7ap-20f, "0.000001"},
  };
  for (const Case32& c : cases32) {
    EXPECT_EQ(EncodeJson(c.in).value(), c.want) << c.want;
  }
}

// JSON has no spelling for these values, so encoding fails as a whole and does not write null or a
// partial text.
TEST(JsonTest, NonFiniteFloatsAreRefused) {
  EXPECT_EQ(EncodeJson(std::nan("")).error().message(), "json: unsupported value: NaN");
  const double inf = std::numeric_limits<double>::infinity();
  // Positive infinity is named with its plus sign, so the message tells the two infinities apart.
  EXPECT_EQ(EncodeJson(inf).error().message(), "json: unsupported value: +Inf");
  // The same failure from inside a record. The message is the bare value error, with no member
  // name or path, unlike decode errors, which do name the field.
  Sample s;
  // Adds one default Inner, so the record also has a nested object to encode; the error expected
  // below is still the one from f.
  s.inners.push_back({});
  s.f = -inf;
  EXPECT_EQ(EncodeJson(s).error().message(), "json: unsupported value: -Inf");
}

// Looks at the ends of the 64-bit ranges, where a detour through double, which holds 53
// significant bits, would change the digits.
TEST(JsonTest, IntegersAreExact) {
  EXPECT_EQ(EncodeJson(std::numeric_limits<std::uint64_t>::max()).value(), "18446744073709551615");
  // The one value whose magnitude has no positive counterpart in 64 signed bits, so code that
  // negates first and prints the digits afterwards would overflow on it.
  EXPECT_EQ(EncodeJson(std::numeric_limits<std::int64_t>::min()).value(), "-9223372036854775808");
  EXPECT_EQ(DecodeJson<std::uint64_t>("18446744073709551615").value(),
            std::numeric_limits<std::uint64_t>::max());
  // This is 2 to the 63rd plus 1. It lies above the signed maximum and is odd, so neither a signed
  // parse nor a pass through double could deliver it unchanged.
  EXPECT_EQ(DecodeJson<std::uint64_t>("9223372036854775809").value(), 9223372036854775809u);
  // One past the maximum. It must not wrap to 0 or be clamped, and the message quotes the number
  // as it was written.
  EXPECT_EQ(DecodeJson<std::uint64_t>("18446744073709551616").error().message(),
            "json: cannot unmarshal number 18446744073709551616 into Go value of type uint64");
}

// Go's texts for 32-bit fields, and the floats Go reads past their range (Go 1.19).
TEST(JsonTest, NarrowNumbersNameTheirWidth) {
  // The number is 2 to the 31st, the first value past the int32 maximum. It would fit a wider
  // integer, so the check has to use the target's own width.
  EXPECT_EQ(DecodeJson<std::int32_t>("2147483648").error().message(),
            "json: cannot unmarshal number 2147483648 into Go value of type int32");
  // A negative number is refused for an unsigned target and does not wrap to 4294967295.
  EXPECT_EQ(DecodeJson<std::uint32_t>("-1").error().message(),
            "json: cannot unmarshal number -1 into Go value of type uint32");
  // A valid double but beyond the largest float, about 3.4e+38. It is refused and does not turn
  // into infinity.
  EXPECT_EQ(DecodeJson<float>("1e39").error().message(),
            "json: cannot unmarshal number 1e39 into Go value of type float32");
  // Too small for a float and rounded to zero without an error, so the low end of the range is
  // treated differently from the high end.
  EXPECT_EQ(DecodeJson<float>("1e-50").value(), 0.0f);
  EXPECT_EQ(DecodeJson<double>("1e-400").value(), 0.0);
  EXPECT_EQ(DecodeJson<double>("-1e-400").value(), 0.0);
  // The comparison above cannot tell -0 from 0, so the sign bit is read directly: underflow of a
  // negative number keeps its sign.
  EXPECT_TRUE(std::signbit(DecodeJson<double>("-1e-400").value()));
  // The decimal is not the exact value of the smallest subnormal but rounds to it. A reader that
  // flushed tiny results to zero would fail here.
  EXPECT_EQ(DecodeJson<double>("4.9e-324").value(), std::numeric_limits<double>::denorm_min());
}

// Gives each field of Sample a value, so no omitempty member disappears. Many values are range
// limits or need escaping, and the third and fourth texts of RecordsEncodeAsGo spell out the
// result, so a change here has to be made there as well.
Sample FullSample() {
  Sample s;
  s.s = "x<y";
  s.i = std::numeric_limits<std::int64_t>::min();
  s.u = std::numeric_limits<std::uint64_t>::max();
  // The first power of ten that is written with an exponent, as 1e+21.
  s.f = 1e21;
  s.f32 = 0.1f;
  s.b = true;
  s.opt = "o";
  // Present but empty, which omitempty must not confuse with absent.
  s.opt_omit = "";
  s.list = {"a", "b"};
  // Engages the optional with an empty vector, so the text has [] where the default record has
  // null.
  s.nil_list.emplace();
  // Inserted out of order on purpose of the check: the text lists B, a, b and then the accented
  // key, because capitals sort below small letters in bytes and the accented letter starts with
  // the byte 0xC3.
  s.counts = {{"b", 2}, {"a", 1}, {"B", 3}, {"\u00e9", 4}};
  // Seven bytes leave one over after two groups of three, so the base64 ends in two padding signs.
  // The high values bring out the characters + and /, which separate the standard alphabet from
  // the URL one: AAEC+vv8/Q==.
  s.bytes = {0, 1, 2, 250, 251, 252, 253};
  s.raw.text = " { \"k\" : [ 1 , 2 ] , \"h\":\"<&>\u2028\" } ";
  // Appears as 90000000000, that is 90 times a thousand million nanoseconds.
  s.d = std::chrono::seconds(90);
  s.inner.name = "n";
  // The second element is a default Inner and shows omitempty at work inside a vector:
  // {"name":"a","count":1} followed by {"name":""}.
  s.inners = {{"a", 1}, {}};
  s.inner_ptr = Inner{"p", -1};
  s.omit_s = "s";
  s.omit_i = 7;
  s.omit_b = true;
  s.omit_list = {"z"};
  // A zero value in a map of one entry, to show that the entry keeps the member alive.
  s.omit_map = {{"m", 0}};
  s.omit_inner.count = 2;
  // Two bytes, so this base64 text ends in a single padding sign: aGk=.
  s.omit_bytes = {'h', 'i'};
  // Writes the same null an empty RawJson gives elsewhere, but here it comes from real text, which
  // is why the omitempty member is present.
  s.omit_raw.text = "null";
  s.omit_f = -0.5;
  s.small = -128;
  s.byte = 255;
  return s;
}

// Compares complete texts, so member order, omission, escaping and spacing are all fixed at once
// for an empty and a full record.
TEST(JsonTest, RecordsEncodeAsGo) {
  // Four texts in pairs: compact and then indented for the default record, followed by the same
  // two for FullSample. The loop finds them by position, so the order matters. In indented form
  // empty arrays and objects stay closed up as [] and {}, and raw text is laid out again at the
  // depth where it stands, whatever spacing it had.
  const char* want[] = {
      "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_"
      "list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},"
      "\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}",
      "{\012  \"s\": \"\",\012  \"i\": 0,\012  \"u\": 0,\012  \"f\": 0,\012  \"f32\": 0,\012  "
      "\"b\": false,\012  \"opt\": null,\012  \"list\": [],\012  \"nil_list\": null,\012  "
      "\"counts\": {},\012  \"bytes\": \"\",\012  \"raw\": null,\012  \"d\": 0,\012  \"inner\": "
      "{\012    \"name\": \"\"\012  },\012  \"inners\": [],\012  \"inner_ptr\": null,\012  "
      "\"omit_inner\": {\012    \"name\": \"\"\012  },\012  \"small\": 0,\012  \"byte\": 0\012}",
      "{\"s\":\"x\\u003cy\",\"i\":-9223372036854775808,\"u\":18446744073709551615,\"f\":1e+21,"
      "\"f32\":0.1,\"b\":true,\"opt\":\"o\",\"opt_omit\":\"\",\"list\":[\"a\",\"b\"],\"nil_list\":["
      "],\"counts\":{\"B\":3,\"a\":1,\"b\":2,\"\303\251\":4},\"bytes\":\"AAEC+vv8/"
      "Q==\",\"raw\":{\"k\":[1,2],\"h\":\"\\u003c\\u0026\\u003e\\u2028\"},\"d\":90000000000,"
      "\"inner\":{\"name\":\"n\"},\"inners\":[{\"name\":\"a\",\"count\":1},{\"name\":\"\"}],"
      "\"inner_ptr\":{\"name\":\"p\",\"count\":-1},\"omit_s\":\"s\",\"omit_i\":7,\"omit_b\":true,"
      "\"omit_list\":[\"z\"],\"omit_map\":{\"m\":0},\"omit_inner\":{\"name\":\"\",\"count\":2},"
      "\"omit_bytes\":\"aGk=\",\"omit_raw\":null,\"omit_f\":-0.5,\"small\":-128,\"byte\":255}",
      "{\012  \"s\": \"x\\u003cy\",\012  \"i\": -9223372036854775808,\012  \"u\": "
      "18446744073709551615,\012  \"f\": 1e+21,\012  \"f32\": 0.1,\012  \"b\": true,\012  \"opt\": "
      "\"o\",\012  \"opt_omit\": \"\",\012  \"list\": [\012    \"a\",\012    \"b\"\012  ],\012  "
      "\"nil_list\": [],\012  \"counts\": {\012    \"B\": 3,\012    \"a\": 1,\012    \"b\": 2,\012 "
      "   \"\303\251\": 4\012  },\012  \"bytes\": \"AAEC+vv8/Q==\",\012  \"raw\": {\012    \"k\": "
      "[\012      1,\012      2\012    ],\012    \"h\": \"\\u003c\\u0026\\u003e\\u2028\"\012  "
      "},\012  \"d\": 90000000000,\012  \"inner\": {\012    \"name\": \"n\"\012  },\012  "
      "\"inners\": [\012    {\012      \"name\": \"a\",\012      \"count\": 1\012    },\012    "
      "{\012      \"name\": \"\"\012    }\012  ],\012  \"inner_ptr\": {\012    \"name\": "
      "\"p\",\012    \"count\": -1\012  },\012  \"omit_s\": \"s\",\012  \"omit_i\": 7,\012  "
      "\"omit_b\": true,\012  \"omit_list\": [\012    \"z\"\012  ],\012  \"omit_map\": {\012    "
      "\"m\": 0\012  },\012  \"omit_inner\": {\012    \"name\": \"\",\012    \"count\": 2\012  "
      "},\012  \"omit_bytes\": \"aGk=\",\012  \"omit_raw\": null,\012  \"omit_f\": -0.5,\012  "
      "\"small\": -128,\012  \"byte\": 255\012}",
  };
  // In the order of the pairs above: sample 0 belongs to texts 0 and 1, sample 1 to texts 2 and 3.
  const Sample samples[] = {Sample{}, FullSample()};
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(EncodeJson(samples[k]).value(), want[2 * k]);
    // For k equal to 1 this picks index 3, the indented full record. The step is two spaces for
    // each level, and a space follows the colon.
    EXPECT_EQ(EncodeJsonIndent(samples[k]).value(), want[2 * k + 1]);
  }
}

// Raw text is supplied by the caller, so the encoder has to check it; copying it through would
// produce a document that is not JSON.
TEST(JsonTest, InvalidRawIsRefused) {
  Sample s;
  // Fails at the b, since after an opening brace the syntax allows a quoted key or the closing
  // brace. The syntax message is kept and put behind a prefix that names json.RawMessage.
  s.raw.text = "{bad";
  EXPECT_EQ(EncodeJson(s).error().message(),
            "json: error calling MarshalJSON for type json.RawMessage: invalid character 'b' "
            "looking for beginning of object key string");
}

// Decoding stores the text of the member exactly, and tidying up is left to encoding. A decoder
// that compacted early would fail here.
TEST(JsonTest, RawMemberKeepsItsBytes) {
  // There are spaces before the value, within it and after it, so the check can show where the
  // stored text begins and ends.
  Result<Sample> s = DecodeJson<Sample>("{\"raw\":  {\"a\" : [1, 2 ,3],  \"b\":\"\\u003c\"}  }");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->raw.text, "{\"a\" : [1, 2 ,3],  \"b\":\"\\u003c\"}");
}

// Go struct types print with their package ("main.Sample"); ours print the record's name, so
// the tables were made with "main." removed.
constexpr std::string_view kEmpty =
    "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_"
    "list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},"
    "\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}";

// Runs one table through both ways of reading. Decoding a whole text demands that nothing but
// white space follows the value, so "{} x" is a syntax error there; reading the first value stops
// behind the braces and succeeds. The end of input is reported differently as well: empty text is
// "unexpected end of JSON input" for the one and "EOF" for the other, and a lone opening brace is
// "unexpected EOF" for the latter.
TEST(JsonTest, DecodesAsGo) {
  // Input; then json.Unmarshal lenient and strict, json.Decoder.Decode lenient and strict, each
  // as the decoded value encoded again or "error: " and the error text.
  struct Case {
    // Some inputs hold bytes that are not valid UTF-8. Inside a string they are replaced by
    // U+FFFD, one for each bad byte, but outside a string they are syntax errors. A byte order
    // mark is not skipped: its first byte is reported as the character with the same number.
    std::string_view in;
    // The member order is the order of the calls in the loop below. Strict differs from lenient in
    // refusing unknown keys, at the top level and inside nested records; for other inputs the two
    // columns agree. Where they differ, the lenient text shows that the unknown member was skipped
    // with its whole value, even a nested one.
    std::string_view unmarshal, unmarshal_strict, first, first_strict;
  };
  // When a text has several faults of type or key, the first in the text is reported:
  // {"zzz":1,"i":"x"} fails strictly on zzz, and with the members swapped it fails on i. A
  // repeated key takes the last value, so s ends as b. A cut-off "tru" or "1." as a whole text
  // reports a blank as the wrong character, because the end of input is treated as a space. Base64
  // errors give an offset within the string: 1 for the misplaced sign in "a=Gk", 4 for the x after
  // complete padding in "aGk=x".
  const Case cases[] =
      {
          {"{}"sv, kEmpty, kEmpty, kEmpty, kEmpty},
          {" {\"s\":\"v\"} "sv,
           "{\"s\":\"v\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"v\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"v\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"v\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv},
          {"{\"S\":\"upper\",\"I\":5,\"U\":18446744073709551615}"sv,
           "{\"s\":\"upper\",\"i\":5,\"u\":18446744073709551615,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"upper\",\"i\":5,\"u\":18446744073709551615,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"upper\",\"i\":5,\"u\":18446744073709551615,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"upper\",\"i\":5,\"u\":18446744073709551615,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv},
          {"{\"s\":\"a\",\"s\":\"b\"}"sv,
           "{\"s\":\"b\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"b\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"b\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"b\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv},
          {"{\"unknown\":1,\"s\":\"x\"}"sv,
           "{\"s\":\"x\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "error: json: unknown field \"unknown\""sv,
           "{\"s\":\"x\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "error: json: unknown field \"unknown\""sv},
          {"{\"s\":\"x\",\"nested\":{\"deep\":[1,{\"a\":null}]}}"sv,
           "{\"s\":\"x\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "error: json: unknown field \"nested\""sv,
           "{\"s\":\"x\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "error: json: unknown field \"nested\""sv},
          {"{\"s\":null,\"i\":null,\"list\":null,\"nil_list\":null,\"counts\":null,\"bytes\":null,\"raw\":null,\"inner\":null,\"inner_ptr\":null,\"opt\":null}"sv,
           kEmpty, kEmpty, kEmpty, kEmpty},
          {"{\"list\":[],\"nil_list\":[],\"counts\":{},\"bytes\":\"\",\"inners\":[]}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":[],\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":[],\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":[],\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":[],\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv},
          {"{\"raw\":  {\"a\" : [1, 2 ,3],  \"b\":\"\\u003c\"}  ,\"omit_raw\":[ ]}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":{\"a\":[1,2,3],\"b\":\"\\u003c\"},\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"omit_raw\":[],\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":{\"a\":[1,2,3],\"b\":\"\\u003c\"},\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"omit_raw\":[],\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":{\"a\":[1,2,3],\"b\":\"\\u003c\"},\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"omit_raw\":[],\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":{\"a\":[1,2,3],\"b\":\"\\u003c\"},\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"omit_raw\":[],\"small\":0,\"byte\":0}"sv},
          {"{\"raw\":\"str\"}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":\"str\",\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":\"str\",\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":\"str\",\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":\"str\",\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv},
          {"{\"raw\":12.50}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":12.50,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":12.50,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":12.50,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":12.50,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv},
          {"{\"bytes\":\"AAEC+vv8/Q==\"}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"AAEC+vv8/Q==\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"AAEC+vv8/Q==\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"AAEC+vv8/Q==\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"AAEC+vv8/Q==\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv},
          {"{\"bytes\":\"aGk\"}"sv, "error: illegal base64 data at input byte 0"sv,
           "error: illegal base64 data at input byte 0"sv,
           "error: illegal base64 data at input byte 0"sv,
           "error: illegal base64 data at input byte 0"sv},
          {"{\"bytes\":\"a=Gk\"}"sv, "error: illegal base64 data at input byte 1"sv,
           "error: illegal base64 data at input byte 1"sv,
           "error: illegal base64 data at input byte 1"sv,
           "error: illegal base64 data at input byte 1"sv},
          {"{\"bytes\":\"aG\\nk=\"}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"aGk=\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"aGk=\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"aGk=\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"aGk=\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv},
          {"{\"bytes\":\"aGk=x\"}"sv, "error: illegal base64 data at input byte 4"sv,
           "error: illegal base64 data at input byte 4"sv,
           "error: illegal base64 data at input byte 4"sv,
           "error: illegal base64 data at input byte 4"sv},
          {"{\"bytes\":\"a!==\"}"sv, "error: illegal base64 data at input byte 1"sv,
           "error: illegal base64 data at input byte 1"sv,
           "error: illegal base64 data at input byte 1"sv,
           "error: illegal base64 data at input byte 1"sv},
          {"{\"bytes\":[1,2,255]}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"AQL/\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"AQL/\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"AQL/\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"AQL/\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv},
          {"{\"bytes\":[256]}"sv,
           "error: json: cannot unmarshal number 256 into Go struct field Sample.bytes of type uint8"sv,
           "error: json: cannot unmarshal number 256 into Go struct field Sample.bytes of type uint8"sv,
           "error: json: cannot unmarshal number 256 into Go struct field Sample.bytes of type uint8"sv,
           "error: json: cannot unmarshal number 256 into Go struct field Sample.bytes of type uint8"sv},
          {"{\"d\":1500000000}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":1500000000,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":1500000000,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":1500000000,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":1500000000,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv},
          {"{\"d\":\"1s\"}"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.d of type time.Duration"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.d of type time.Duration"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.d of type time.Duration"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.d of type time.Duration"sv},
          {"{\"f\":1e400}"sv,
           "error: json: cannot unmarshal number 1e400 into Go struct field Sample.f of type float64"sv,
           "error: json: cannot unmarshal number 1e400 into Go struct field Sample.f of type float64"sv,
           "error: json: cannot unmarshal number 1e400 into Go struct field Sample.f of type float64"sv,
           "error: json: cannot unmarshal number 1e400 into Go struct field Sample.f of type float64"sv},
          {"{\"f\":1e-400}"sv, kEmpty, kEmpty, kEmpty, kEmpty},
          {"{\"f\":-0.0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":-0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":-0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":-0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":-0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv},
          {"{\"f\":\"1\"}"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.f of type float64"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.f of type float64"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.f of type float64"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.f of type float64"sv},
          {"{\"f32\":1e39}"sv,
           "error: json: cannot unmarshal number 1e39 into Go struct field Sample.f32 of type float32"sv,
           "error: json: cannot unmarshal number 1e39 into Go struct field Sample.f32 of type float32"sv,
           "error: json: cannot unmarshal number 1e39 into Go struct field Sample.f32 of type float32"sv,
           "error: json: cannot unmarshal number 1e39 into Go struct field Sample.f32 of type float32"sv},
          {"{\"f32\":0.1}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0.1,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0.1,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0.1,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0.1,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv},
          {"{\"f\":12345678901234567890}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":12345678901234567000,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":12345678901234567000,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":12345678901234567000,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":12345678901234567000,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv},
          {"{\"i\":\"5\"}"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.i of type int64"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.i of type int64"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.i of type int64"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.i of type int64"sv},
          {"{\"i\":1.5}"sv,
           "error: json: cannot unmarshal number 1.5 into Go struct field Sample.i of type int64"sv,
           "error: json: cannot unmarshal number 1.5 into Go struct field Sample.i of type int64"sv,
           "error: json: cannot unmarshal number 1.5 into Go struct field Sample.i of type int64"sv,
           "error: json: cannot unmarshal number 1.5 into Go struct field Sample.i of type int64"sv},
          {"{\"i\":1e3}"sv,
           "error: json: cannot unmarshal number 1e3 into Go struct field Sample.i of type int64"sv,
           "error: json: cannot unmarshal number 1e3 into Go struct field Sample.i of type int64"sv,
           "error: json: cannot unmarshal number 1e3 into Go struct field Sample.i of type int64"sv,
           "error: json: cannot unmarshal number 1e3 into Go struct field Sample.i of type int64"sv},
          {"{\"i\":-9223372036854775809}"sv,
           "error: json: cannot unmarshal number -9223372036854775809 into Go struct field Sample.i of type int64"sv,
           "error: json: cannot unmarshal number -9223372036854775809 into Go struct field Sample.i of type int64"sv,
           "error: json: cannot unmarshal number -9223372036854775809 into Go struct field Sample.i of type int64"sv,
           "error: json: cannot unmarshal number -9223372036854775809 into Go struct field Sample.i of type int64"sv},
          {"{\"u\":-1}"sv,
           "error: json: cannot unmarshal number -1 into Go struct field Sample.u of type uint64"sv,
           "error: json: cannot unmarshal number -1 into Go struct field Sample.u of type uint64"sv,
           "error: json: cannot unmarshal number -1 into Go struct field Sample.u of type uint64"sv,
           "error: json: cannot unmarshal number -1 into Go struct field Sample.u of type uint64"sv},
          {"{\"u\":18446744073709551616}"sv,
           "error: json: cannot unmarshal number 18446744073709551616 into Go struct field Sample.u of type uint64"sv,
           "error: json: cannot unmarshal number 18446744073709551616 into Go struct field Sample.u of type uint64"sv,
           "error: json: cannot unmarshal number 18446744073709551616 into Go struct field Sample.u of type uint64"sv,
           "error: json: cannot unmarshal number 18446744073709551616 into Go struct field Sample.u of type uint64"sv},
          {"{\"small\":300}"sv,
           "error: json: cannot unmarshal number 300 into Go struct field Sample.small of type int8"sv,
           "error: json: cannot unmarshal number 300 into Go struct field Sample.small of type int8"sv,
           "error: json: cannot unmarshal number 300 into Go struct field Sample.small of type int8"sv,
           "error: json: cannot unmarshal number 300 into Go struct field Sample.small of type int8"sv},
          {"{\"small\":-128}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":-128,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":-128,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":-128,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":-128,\"byte\":0}"sv},
          {"{\"byte\":256}"sv,
           "error: json: cannot unmarshal number 256 into Go struct field Sample.byte of type uint8"sv,
           "error: json: cannot unmarshal number 256 into Go struct field Sample.byte of type uint8"sv,
           "error: json: cannot unmarshal number 256 into Go struct field Sample.byte of type uint8"sv,
           "error: json: cannot unmarshal number 256 into Go struct field Sample.byte of type uint8"sv},
          {"{\"b\":\"true\"}"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.b of type bool"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.b of type bool"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.b of type bool"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.b of type bool"sv},
          {"{\"b\":1}"sv,
           "error: json: cannot unmarshal number into Go struct field Sample.b of type bool"sv,
           "error: json: cannot unmarshal number into Go struct field Sample.b of type bool"sv,
           "error: json: cannot unmarshal number into Go struct field Sample.b of type bool"sv,
           "error: json: cannot unmarshal number into Go struct field Sample.b of type bool"sv},
          {"{\"s\":5}"sv,
           "error: json: cannot unmarshal number into Go struct field Sample.s of type string"sv,
           "error: json: cannot unmarshal number into Go struct field Sample.s of type string"sv,
           "error: json: cannot unmarshal number into Go struct field Sample.s of type string"sv,
           "error: json: cannot unmarshal number into Go struct field Sample.s of type string"sv},
          {"{\"s\":true}"sv,
           "error: json: cannot unmarshal bool into Go struct field Sample.s of type string"sv,
           "error: json: cannot unmarshal bool into Go struct field Sample.s of type string"sv,
           "error: json: cannot unmarshal bool into Go struct field Sample.s of type string"sv,
           "error: json: cannot unmarshal bool into Go struct field Sample.s of type string"sv},
          {"{\"s\":[1]}"sv,
           "error: json: cannot unmarshal array into Go struct field Sample.s of type string"sv,
           "error: json: cannot unmarshal array into Go struct field Sample.s of type string"sv,
           "error: json: cannot unmarshal array into Go struct field Sample.s of type string"sv,
           "error: json: cannot unmarshal array into Go struct field Sample.s of type string"sv},
          {"{\"s\":{}}"sv,
           "error: json: cannot unmarshal object into Go struct field Sample.s of type string"sv,
           "error: json: cannot unmarshal object into Go struct field Sample.s of type string"sv,
           "error: json: cannot unmarshal object into Go struct field Sample.s of type string"sv,
           "error: json: cannot unmarshal object into Go struct field Sample.s of type string"sv},
          {"{\"list\":\"a\"}"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.list of type []string"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.list of type []string"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.list of type []string"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.list of type []string"sv},
          {"{\"list\":{\"a\":1}}"sv,
           "error: json: cannot unmarshal object into Go struct field Sample.list of type []string"sv,
           "error: json: cannot unmarshal object into Go struct field Sample.list of type []string"sv,
           "error: json: cannot unmarshal object into Go struct field Sample.list of type []string"sv,
           "error: json: cannot unmarshal object into Go struct field Sample.list of type []string"sv},
          {"{\"list\":[1]}"sv,
           "error: json: cannot unmarshal number into Go struct field Sample.list of type string"sv,
           "error: json: cannot unmarshal number into Go struct field Sample.list of type string"sv,
           "error: json: cannot unmarshal number into Go struct field Sample.list of type string"sv,
           "error: json: cannot unmarshal number into Go struct field Sample.list of type string"sv},
          {"{\"counts\":{\"a\":\"x\"}}"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.counts of type int64"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.counts of type int64"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.counts of type int64"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.counts of type int64"sv},
          {"{\"counts\":[]}"sv,
           "error: json: cannot unmarshal array into Go struct field Sample.counts of type map[string]int64"sv,
           "error: json: cannot unmarshal array into Go struct field Sample.counts of type map[string]int64"sv,
           "error: json: cannot unmarshal array into Go struct field Sample.counts of type map[string]int64"sv,
           "error: json: cannot unmarshal array into Go struct field Sample.counts of type map[string]int64"sv},
          {"{\"inner\":{\"name\":5}}"sv,
           "error: json: cannot unmarshal number into Go struct field Inner.inner.name of type string"sv,
           "error: json: cannot unmarshal number into Go struct field Inner.inner.name of type string"sv,
           "error: json: cannot unmarshal number into Go struct field Inner.inner.name of type string"sv,
           "error: json: cannot unmarshal number into Go struct field Inner.inner.name of type string"sv},
          {"{\"inner\":[]}"sv,
           "error: json: cannot unmarshal array into Go struct field Sample.inner of type Inner"sv,
           "error: json: cannot unmarshal array into Go struct field Sample.inner of type Inner"sv,
           "error: json: cannot unmarshal array into Go struct field Sample.inner of type Inner"sv,
           "error: json: cannot unmarshal array into Go struct field Sample.inner of type Inner"sv},
          {"{\"inners\":[{\"count\":\"x\"}]}"sv,
           "error: json: cannot unmarshal string into Go struct field Inner.inners.count of type int64"sv,
           "error: json: cannot unmarshal string into Go struct field Inner.inners.count of type int64"sv,
           "error: json: cannot unmarshal string into Go struct field Inner.inners.count of type int64"sv,
           "error: json: cannot unmarshal string into Go struct field Inner.inners.count of type int64"sv},
          {"{\"inner_ptr\":{\"name\":false}}"sv,
           "error: json: cannot unmarshal bool into Go struct field Inner.inner_ptr.name of type string"sv,
           "error: json: cannot unmarshal bool into Go struct field Inner.inner_ptr.name of type string"sv,
           "error: json: cannot unmarshal bool into Go struct field Inner.inner_ptr.name of type string"sv,
           "error: json: cannot unmarshal bool into Go struct field Inner.inner_ptr.name of type string"sv},
          {"{\"inner_ptr\":{\"count\":3}}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":{\"name\":\"\",\"count\":3},\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":{\"name\":\"\",\"count\":3},\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":{\"name\":\"\",\"count\":3},\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":{\"name\":\"\",\"count\":3},\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv},
          {"{\"i\":\"x\",\"s\":5}"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.i of type int64"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.i of type int64"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.i of type int64"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.i of type int64"sv},
          {"{\"zzz\":1,\"i\":\"x\"}"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.i of type int64"sv,
           "error: json: unknown field \"zzz\""sv,
           "error: json: cannot unmarshal string into Go struct field Sample.i of type int64"sv,
           "error: json: unknown field \"zzz\""sv},
          {"{\"i\":\"x\",\"zzz\":1}"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.i of type int64"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.i of type int64"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.i of type int64"sv,
           "error: json: cannot unmarshal string into Go struct field Sample.i of type int64"sv},
          {"{\"inner\":{\"zzz\":1}}"sv, kEmpty, "error: json: unknown field \"zzz\""sv, kEmpty,
           "error: json: unknown field \"zzz\""sv},
          {"{\"OPT_OMIT\":\"o\",\"Opt-Omit\":\"p\"}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"opt_omit\":\"o\",\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "error: json: unknown field \"Opt-Omit\""sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"opt_omit\":\"o\",\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "error: json: unknown field \"Opt-Omit\""sv},
          {"{\"Inner\":{\"NAME\":\"n\",\"COUNT\":2}}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"n\",\"count\":2},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"n\",\"count\":2},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"n\",\"count\":2},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"n\",\"count\":2},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv},
          {"{\"s\":\"\\ud800x\\udc00\\ud83d\\ude00\\ud83dA\",\"i\":0}"sv,
           "{\"s\":\"\357\277\275x\357\277\275\360\237\230\200\357\277\275A\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\357\277\275x\357\277\275\360\237\230\200\357\277\275A\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\357\277\275x\357\277\275\360\237\230\200\357\277\275A\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\357\277\275x\357\277\275\360\237\230\200\357\277\275A\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv},
          {"{\"s\":\"\377\303(\355\240\200ok\"}"sv,
           "{\"s\":\"\357\277\275\357\277\275(\357\277\275\357\277\275\357\277\275ok\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\357\277\275\357\277\275(\357\277\275\357\277\275\357\277\275ok\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\357\277\275\357\277\275(\357\277\275\357\277\275\357\277\275ok\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\357\277\275\357\277\275(\357\277\275\357\277\275\357\277\275ok\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv},
          {"{\"s\":\"\\u00e9\\/\\b\\f\"}"sv,
           "{\"s\":\"\303\251/\\u0008\\u000c\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\303\251/\\u0008\\u000c\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\303\251/\\u0008\\u000c\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"\303\251/\\u0008\\u000c\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv},
          {"\"x\""sv, "error: json: cannot unmarshal string into Go value of type Sample"sv,
           "error: json: cannot unmarshal string into Go value of type Sample"sv,
           "error: json: cannot unmarshal string into Go value of type Sample"sv,
           "error: json: cannot unmarshal string into Go value of type Sample"sv},
          {"[]"sv, "error: json: cannot unmarshal array into Go value of type Sample"sv,
           "error: json: cannot unmarshal array into Go value of type Sample"sv,
           "error: json: cannot unmarshal array into Go value of type Sample"sv,
           "error: json: cannot unmarshal array into Go value of type Sample"sv},
          {"null"sv, kEmpty, kEmpty, kEmpty, kEmpty},
          {"5"sv, "error: json: cannot unmarshal number into Go value of type Sample"sv,
           "error: json: cannot unmarshal number into Go value of type Sample"sv,
           "error: json: cannot unmarshal number into Go value of type Sample"sv,
           "error: json: cannot unmarshal number into Go value of type Sample"sv},
          {""sv, "error: unexpected end of JSON input"sv, "error: unexpected end of JSON input"sv,
           "error: EOF"sv, "error: EOF"sv},
          {" "sv, "error: unexpected end of JSON input"sv, "error: unexpected end of JSON input"sv,
           "error: EOF"sv, "error: EOF"sv},
          {"{"sv, "error: unexpected end of JSON input"sv, "error: unexpected end of JSON input"sv,
           "error: unexpected EOF"sv, "error: unexpected EOF"sv},
          {"{\"s\":"sv, "error: unexpected end of JSON input"sv,
           "error: unexpected end of JSON input"sv, "error: unexpected EOF"sv,
           "error: unexpected EOF"sv},
          {"{\"s\":\"x\""sv, "error: unexpected end of JSON input"sv,
           "error: unexpected end of JSON input"sv, "error: unexpected EOF"sv,
           "error: unexpected EOF"sv},
          {"{\"s\":\"x\",}"sv,
           "error: invalid character '}' looking for beginning of object key string"sv,
           "error: invalid character '}' looking for beginning of object key string"sv,
           "error: invalid character '}' looking for beginning of object key string"sv,
           "error: invalid character '}' looking for beginning of object key string"sv},
          {"{\"s\" \"x\"}"sv, "error: invalid character '\"' after object key"sv,
           "error: invalid character '\"' after object key"sv,
           "error: invalid character '\"' after object key"sv,
           "error: invalid character '\"' after object key"sv},
          {"{s:1}"sv, "error: invalid character 's' looking for beginning of object key string"sv,
           "error: invalid character 's' looking for beginning of object key string"sv,
           "error: invalid character 's' looking for beginning of object key string"sv,
           "error: invalid character 's' looking for beginning of object key string"sv},
          {"[1,]"sv, "error: invalid character ']' looking for beginning of value"sv,
           "error: invalid character ']' looking for beginning of value"sv,
           "error: invalid character ']' looking for beginning of value"sv,
           "error: invalid character ']' looking for beginning of value"sv},
          {"{} x"sv, "error: invalid character 'x' after top-level value"sv,
           "error: invalid character 'x' after top-level value"sv, kEmpty, kEmpty},
          {"{}}"sv, "error: invalid character '}' after top-level value"sv,
           "error: invalid character '}' after top-level value"sv, kEmpty, kEmpty},
          {"{\"s\":\"x\"} {\"s\":\"y\"}"sv, "error: invalid character '{' after top-level value"sv,
           "error: invalid character '{' after top-level value"sv,
           "{\"s\":\"x\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"x\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv},
          {"{\"s\":tru}"sv, "error: invalid character '}' in literal true (expecting 'e')"sv,
           "error: invalid character '}' in literal true (expecting 'e')"sv,
           "error: invalid character '}' in literal true (expecting 'e')"sv,
           "error: invalid character '}' in literal true (expecting 'e')"sv},
          {"{\"s\":nul}"sv, "error: invalid character '}' in literal null (expecting 'l')"sv,
           "error: invalid character '}' in literal null (expecting 'l')"sv,
           "error: invalid character '}' in literal null (expecting 'l')"sv,
           "error: invalid character '}' in literal null (expecting 'l')"sv},
          {"{\"s\":falsy}"sv, "error: invalid character 'y' in literal false (expecting 'e')"sv,
           "error: invalid character 'y' in literal false (expecting 'e')"sv,
           "error: invalid character 'y' in literal false (expecting 'e')"sv,
           "error: invalid character 'y' in literal false (expecting 'e')"sv},
          {"{\"i\":-}"sv, "error: invalid character '}' in numeric literal"sv,
           "error: invalid character '}' in numeric literal"sv,
           "error: invalid character '}' in numeric literal"sv,
           "error: invalid character '}' in numeric literal"sv},
          {"{\"i\":01}"sv, "error: invalid character '1' after object key:value pair"sv,
           "error: invalid character '1' after object key:value pair"sv,
           "error: invalid character '1' after object key:value pair"sv,
           "error: invalid character '1' after object key:value pair"sv},
          {"{\"i\":1.}"sv, "error: invalid character '}' after decimal point in numeric literal"sv,
           "error: invalid character '}' after decimal point in numeric literal"sv,
           "error: invalid character '}' after decimal point in numeric literal"sv,
           "error: invalid character '}' after decimal point in numeric literal"sv},
          {"{\"i\":1e}"sv, "error: invalid character '}' in exponent of numeric literal"sv,
           "error: invalid character '}' in exponent of numeric literal"sv,
           "error: invalid character '}' in exponent of numeric literal"sv,
           "error: invalid character '}' in exponent of numeric literal"sv},
          {"{\"i\":1e+}"sv, "error: invalid character '}' in exponent of numeric literal"sv,
           "error: invalid character '}' in exponent of numeric literal"sv,
           "error: invalid character '}' in exponent of numeric literal"sv,
           "error: invalid character '}' in exponent of numeric literal"sv},
          {"{\"i\":.5}"sv, "error: invalid character '.' looking for beginning of value"sv,
           "error: invalid character '.' looking for beginning of value"sv,
           "error: invalid character '.' looking for beginning of value"sv,
           "error: invalid character '.' looking for beginning of value"sv},
          {"{\"s\":\"\\x\"}"sv, "error: invalid character 'x' in string escape code"sv,
           "error: invalid character 'x' in string escape code"sv,
           "error: invalid character 'x' in string escape code"sv,
           "error: invalid character 'x' in string escape code"sv},
          {"{\"s\":\"\\u12g4\"}"sv,
           "error: invalid character 'g' in \\u hexadecimal character escape"sv,
           "error: invalid character 'g' in \\u hexadecimal character escape"sv,
           "error: invalid character 'g' in \\u hexadecimal character escape"sv,
           "error: invalid character 'g' in \\u hexadecimal character escape"sv},
          {"{\"s\":\"a\001\"}"sv, "error: invalid character '\\x01' in string literal"sv,
           "error: invalid character '\\x01' in string literal"sv,
           "error: invalid character '\\x01' in string literal"sv,
           "error: invalid character '\\x01' in string literal"sv},
          {"\357\273\277{}"sv,
           "error: invalid character '\303\257' looking for beginning of value"sv,
           "error: invalid character '\303\257' looking for beginning of value"sv,
           "error: invalid character '\303\257' looking for beginning of value"sv,
           "error: invalid character '\303\257' looking for beginning of value"sv},
          {"{\"s\":'x'}"sv, "error: invalid character '\\'' looking for beginning of value"sv,
           "error: invalid character '\\'' looking for beginning of value"sv,
           "error: invalid character '\\'' looking for beginning of value"sv,
           "error: invalid character '\\'' looking for beginning of value"sv},
          {"{\"s\":\"x\"}\377"sv, "error: invalid character '\303\277' after top-level value"sv,
           "error: invalid character '\303\277' after top-level value"sv,
           "{\"s\":\"x\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv,
           "{\"s\":\"x\",\"i\":0,\"u\":0,\"f\":0,\"f32\":0,\"b\":false,\"opt\":null,\"list\":[],\"nil_list\":null,\"counts\":{},\"bytes\":\"\",\"raw\":null,\"d\":0,\"inner\":{\"name\":\"\"},\"inners\":[],\"inner_ptr\":null,\"omit_inner\":{\"name\":\"\"},\"small\":0,\"byte\":0}"sv},
          {"[[[[[[[[[[[]"sv, "error: unexpected end of JSON input"sv,
           "error: unexpected end of JSON input"sv, "error: unexpected EOF"sv,
           "error: unexpected EOF"sv},
          {"tru"sv, "error: invalid character ' ' in literal true (expecting 'e')"sv,
           "error: invalid character ' ' in literal true (expecting 'e')"sv,
           "error: unexpected EOF"sv, "error: unexpected EOF"sv},
          {"-"sv, "error: invalid character ' ' in numeric literal"sv,
           "error: invalid character ' ' in numeric literal"sv, "error: unexpected EOF"sv,
           "error: unexpected EOF"sv},
          {"1."sv, "error: invalid character ' ' after decimal point in numeric literal"sv,
           "error: invalid character ' ' after decimal point in numeric literal"sv,
           "error: unexpected EOF"sv, "error: unexpected EOF"sv},
          {"\"abc"sv, "error: unexpected end of JSON input"sv,
           "error: unexpected end of JSON input"sv, "error: unexpected EOF"sv,
           "error: unexpected EOF"sv},
          {"123abc"sv, "error: invalid character 'a' after top-level value"sv,
           "error: invalid character 'a' after top-level value"sv,
           "error: json: cannot unmarshal number into Go value of type Sample"sv,
           "error: json: cannot unmarshal number into Go value of type Sample"sv},
          {"{\"a\":1}xyz"sv, "error: invalid character 'x' after top-level value"sv,
           "error: invalid character 'x' after top-level value"sv, kEmpty,
           "error: json: unknown field \"a\""sv},
          {"[1,2]]"sv, "error: invalid character ']' after top-level value"sv,
           "error: invalid character ']' after top-level value"sv,
           "error: json: cannot unmarshal array into Go value of type Sample"sv,
           "error: json: cannot unmarshal array into Go value of type Sample"sv},
      };
  // Encodes a decoded record again, so one string compares all its members, including those that
  // should have stayed at their defaults. A decoded value that could not be encoded would start
  // with "encode error: " and so could not pass for one of the expected decode errors.
  auto show = [](const Result<Sample>& r) {
    return r ? Encoded(*r) : "error: " + r.error().message();
  };
  // Each call starts from the input text and returns a new Sample, so no row or mode sees what an
  // earlier one left behind.
  for (const Case& c : cases) {
    EXPECT_EQ(show(DecodeJson<Sample>(c.in)), c.unmarshal) << c.in;
    EXPECT_EQ(show(DecodeJson<Sample>(c.in, DecodeMode::kStrict)), c.unmarshal_strict) << c.in;
    // Text behind the first value does not matter here: "123abc" is read as the number 123 and
    // fails on its type, while the call on the whole text reports the a.
    EXPECT_EQ(show(DecodeFirstJson<Sample>(c.in)), c.first) << c.in;
    // Strictness applies to the value that is read, not to what follows it. For {"a":1}xyz the
    // unknown key a is the error, and the letters behind the brace are never reported.
    EXPECT_EQ(show(DecodeFirstJson<Sample>(c.in, DecodeMode::kStrict)), c.first_strict) << c.in;
  }
}

// Two fields whose names differ only in case, and names with the letters Go folds specially.
struct Pair {
  // Listed first for the name that differs only in case, so spellings that match neither key
  // exactly, such as NAME and nAmE, arrive here.
  std::string lower;
  // Filled by the exact spelling Name. An exact match is preferred to a match that ignores case,
  // even though the other field comes earlier in the list.
  std::string upper;
  // The letter k also matches the Kelvin sign, U+212A, when case is ignored, so a key that starts
  // with that sign lands in this field.
  std::string kind;
  // Its key shows that ignoring case does not ignore punctuation: OPT_OMIT matches, while opt-omit
  // with a hyphen is an unknown key.
  std::string opt;
};
// The order of the first two entries carries meaning, as inexact spellings of name go to the
// earlier one. The table below depends on it.
PELMOR_JSON_FIELDS(Pair, (lower, "name"), (upper, "Name"), (kind, "kind"), (opt, "opt_omit"));

// Checks which field a key selects: the exact name first, then a match that ignores case, else
// none. A key without a field is skipped in lenient mode and named in the error in strict mode.
TEST(JsonTest, KeysMatchAsGo) {
  struct Case {
    // After the input come the four values expected from the lenient decode. An empty string
    // stands for a field that no key reached.
    std::string in, lower, upper, kind, opt;
    // Empty when strict decoding succeeds too, which is so in each row where all keys found a
    // field. A key that matched by ignoring case is therefore not unknown.
    const char* strict_error;
  };
  const Case cases[] = {
      {"{\"name\":\"a\",\"Name\":\"b\"}", "a", "b", "", "", ""},
      {"{\"NAME\":\"c\"}", "c", "", "", "", ""},
      {"{\"nAmE\":\"d\",\"Name\":\"e\"}", "d", "e", "", "", ""},
      {"{\"KIND\":\"k\"}", "", "", "k", "", ""},
      {"{\"\\u212aind\":\"kelvin\"}", "", "", "kelvin", "", ""},
      {"{\"\305\277\":\"x\"}", "", "", "", "", "json: unknown field \"ſ\""},
      {"{\"opt_omi\305\277\":\"s\"}", "", "", "", "", "json: unknown field \"opt_omiſ\""},
      {"{\"opt-omit\":\"no\"}", "", "", "", "", "json: unknown field \"opt-omit\""},
      {"{\"OPT_OMIT\":\"yes\"}", "", "", "", "yes", ""},
  };
  for (const Case& c : cases) {
    Result<Pair> p = DecodeJson<Pair>(c.in);
    // Lenient decoding has to succeed in each row, unknown keys included. The assertion ends the
    // test on failure, because the lines below read through p.
    ASSERT_TRUE(p.has_value()) << c.in;
    EXPECT_EQ(p->lower, c.lower) << c.in;
    EXPECT_EQ(p->upper, c.upper) << c.in;
    EXPECT_EQ(p->kind, c.kind) << c.in;
    EXPECT_EQ(p->opt, c.opt) << c.in;
    // Decoded afresh from the same text, so the strict result does not depend on the lenient one.
    Result<Pair> strict = DecodeJson<Pair>(c.in, DecodeMode::kStrict);
    // Success becomes the empty string, which makes one comparison serve both the rows that pass
    // and the rows that name an unknown key.
    EXPECT_EQ(strict ? std::string() : strict.error().message(), c.strict_error) << c.in;
  }
}

// Decoding into an existing record changes what the text mentions and leaves the rest. Callers can
// therefore fill in defaults first and read a partial text over them.
TEST(JsonTest, DecodeIntoKeepsWhatTheInputLeavesOut) {
  // The record is given old values in four members, each of which meets a different case: null for
  // a plain value, no mention, a merge, and null for an optional.
  Sample s;
  s.s = "kept";
  s.list = {"old"};
  s.counts = {{"old", 1}};
  s.opt = "gone";
  // Four members are named and list is left out on purpose. The raw literal keeps the quotes
  // readable without escapes.
  ASSERT_TRUE(DecodeJsonInto(R"({"i":3,"counts":{"new":2},"opt":null,"s":null})", s));
  // A null for a plain string means no change, not an empty string.
  EXPECT_EQ(s.s, "kept");
  EXPECT_EQ(s.i, 3);
  // Not mentioned in the input, so the earlier content remains in full.
  EXPECT_EQ(s.list, std::vector<std::string>{"old"});
  // Objects are merged into a map: new is added and old stays, so a caller who wants the input's
  // keys alone has to clear the map first. The extra parentheses keep the commas inside the braces
  // from splitting the macro's arguments.
  EXPECT_EQ(s.counts, (std::map<std::string, std::int64_t>{{"new", 2}, {"old", 1}}));
  // For an optional, null does have an effect and removes the value, in contrast to the plain
  // string above.
  EXPECT_FALSE(s.opt.has_value());
}

// Damages valid texts at random and decodes them in four ways. What comes back may be a value or
// an error; the test itself demands that values survive another round trip and that enough inputs
// really fail.
TEST(JsonTest, BadInputGivesAnErrorNeverACrash) {
  // Three starting points: a record with each member filled, a smaller one with nested records and
  // a lone surrogate inside raw text, and an array with escapes, numbers and literals. The array
  // is no Sample, but it suits the decode into a vector of RawJson below.
  const std::string seeds[] = {Encoded(FullSample()),
                               R"({"inners":[{"name":"a"},{"count":2}],"raw":[1,{"x":"\ud800"}]})",
                               R"(["\u0041\\\"",1e5,-0.0,true,false,null,{}])"};
  // A fixed seed, and the engine's sequence is laid down by the C++ standard, so a failing round
  // fails again on the next run.
  std::mt19937 rng(7);
  // Chosen so that edits hit the grammar and not just string contents: brackets, quotes, commas,
  // colons, the backslash, white space, number characters and letters of the literals and escapes.
  // The last two bytes are not valid UTF-8 by themselves.
  const std::string alphabet = "{}[]\",:\\ \t\nu0123456789.eE+-tfnalsrx\x80\xff";
  int failures = 0;
  for (int round = 0; round < 5000; ++round) {
    // Takes the seeds in turn: round 0 uses the first, round 3 the first again. Edits are made on
    // a copy, so damage does not build up from round to round.
    std::string in = seeds[round % std::size(seeds)];
    // One to four edits. Few enough that some texts still decode, which the round-trip check
    // needs, and enough to combine faults.
    const int edits = 1 + static_cast<int>(rng() % 4);
    // The emptiness test protects the remainder on the next line, where a size of zero would be a
    // division by zero.
    for (int e = 0; e < edits && !in.empty(); ++e) {
      // An index from 0 to size minus 1, so the character access in the first case stays inside
      // the string. It is drawn again for each edit because the length may have changed.
      const std::size_t at = rng() % in.size();
      switch (rng() % 3) {
        case 0:
          // Overwrites one byte and keeps the length. The new byte may equal the old one, in which
          // case the edit changes nothing.
          in[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          // Asks for one to eight bytes. Near the end there may be fewer left, and erase then
          // stops at the end of the string.
          in.erase(at, 1 + rng() % 8);
          break;
        default:
          // The new byte goes in front of the one at this index, so an insertion never lands
          // behind the last character.
          in.insert(at, 1, alphabet[rng() % alphabet.size()]);
      }
    }
    // Counts strict failures for the check after the loop. The two calls that follow discard their
    // results; they are there to run the first-value reader and the raw-element reader over the
    // same damaged text.
    if (!DecodeJson<Sample>(in, DecodeMode::kStrict)) ++failures;
    (void)DecodeFirstJson<Sample>(in);
    (void)DecodeJson<std::vector<RawJson>>(in);
    // Lenient, so texts with a damaged key name still decode and reach the round-trip check. The
    // result is declared in the condition and tested in its second half.
    if (Result<Sample> s = DecodeJson<Sample>(in); s) {
      // Whatever decodes must encode again and read back to the same bytes.
      const std::string once = Encoded(*s);
      // The search starts at index 0 and may not move further, so this is a test for the prefix
      // that Encoded puts on failures. Such a text is not JSON and cannot be read back.
      if (once.rfind("encode error", 0) == 0) continue;
      // Compares the second encoding with the first and not with the input, which may differ in
      // spacing, in the case of its keys, in unknown members or in bytes that were replaced. One
      // pass removes those differences, and a further pass must not change anything.
      EXPECT_EQ(Encoded(DecodeJson<Sample>(once).value()), once) << in;
    }
  }
  // Makes sure the edits do their work: if nearly all inputs still decoded, the loop would say
  // little about the error paths. With 5000 rounds, more than one in ten has to fail.
  EXPECT_GT(failures, 500);
  // Deep nesting ends in Go's error, not in a stack overflow.
  EXPECT_EQ(DecodeJson<RawJson>(std::string(20000, '[')).error().message(),
            "invalid character '[' exceeded max depth");
}

}  // namespace
}  // namespace pelmor::base
