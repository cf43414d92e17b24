/*
 * Pins the JSON form of times to Go's by sending literals through the public DecodeJson,
 * DecodeJsonInto and EncodeJson and comparing whole output texts and error messages. Two structs
 * carry the times: Stamp covers the omit-empty and optional cases, Mixed shows how a failing time
 * affects its neighbours. Nothing is shared between tests, since each builds its own values.
 * Successful decodes are compared as UTC instants built by At or as Unix seconds, and failures by
 * their exact message.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "base/json.h"
#include "base/rfc3339.h"

namespace pelmor::base {
namespace {

// The three fields differ in how they leave the output: at carries no option, omit is written even
// at kZeroTime despite kOmitEmpty, because a struct is never empty to Go, and ptr disappears while
// it holds no value.
struct Stamp {
  Time at = kZeroTime;
  Time omit = kZeroTime;
  std::optional<Time> ptr;
};
PELMOR_JSON_FIELDS(Stamp, (at, "at"), (omit, "omit", kOmitEmpty), (ptr, "ptr", kOmitEmpty));

Stamp StampAt(Time at) {
  Stamp s;
  s.at = at;
  return s;
}

// Builds a UTC instant from calendar parts. The sum is a count of nanoseconds since 1970, which in
// 64 bits reaches only from about 1677 to 2262, so tests of years further out use Time::FromUnix
// instead.
Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns) {
  using namespace std::chrono;
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
         nanoseconds(ns);
}

// Cases from Go 1.19; Go keeps a parsed offset where Time is always UTC.
TEST(JsonTimeTest, EncodesAsGo) {
  EXPECT_EQ(EncodeJson(Stamp{}).value(),
            R"({"at":"0001-01-01T00:00:00Z","omit":"0001-01-01T00:00:00Z"})");
  // Trailing zeros of the fraction are dropped: 123456000 ns is written as .123456, while the 1 ns
  // below needs all nine digits.
  EXPECT_EQ(EncodeJson(StampAt(At(2024, 1, 2, 3, 4, 5, 123456000))).value(),
            R"({"at":"2024-01-02T03:04:05.123456Z","omit":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(EncodeJson(StampAt(At(1999, 12, 31, 23, 59, 59, 1))).value(),
            R"({"at":"1999-12-31T23:59:59.000000001Z","omit":"0001-01-01T00:00:00Z"})");
}

// Go 1.19 reads and writes RFC 5280's "no expiry" date; it refuses to write a year it cannot.
TEST(JsonTimeTest, FarYearsAsGo) {
  // The offset is subtracted on reading: 23:59:59.5 at +01:00 is 22:59:59.5 UTC, so the seconds
  // are 253402300799 - 3600 = 253402297199 and the half second stays in Nanosecond.
  Result<Stamp> s = DecodeJson<Stamp>(R"({"at":"9999-12-31T23:59:59.5+01:00"})");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->at.UnixSeconds(), 253402297199);
  EXPECT_EQ(s->at.Nanosecond(), 500000000);
  EXPECT_EQ(EncodeJson(StampAt(Time::FromUnix(253402300799, 0))).value(),
            R"({"at":"9999-12-31T23:59:59Z","omit":"0001-01-01T00:00:00Z"})");
  // The first seconds outside the range on either side. Year 10000 puts the first dash at index 5,
  // and the year before 0000 starts with a minus sign, so each takes a different half of the
  // condition in EncodeTime.
  for (const Time t : {Time::FromUnix(253402300800, 0), Time::FromUnix(-62167219201, 0)}) {
    const Result<std::string> encoded = EncodeJson(StampAt(t));
    ASSERT_FALSE(encoded.has_value()) << *encoded;
    EXPECT_EQ(encoded.error().message(),
              "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside "
              "of range [0,9999]");
  }
  // Shown an hour ahead, the last second of 9999 falls in 10000.
  EXPECT_FALSE(EncodeJson(OffsetTime{Time::FromUnix(253402300799, 0), 3600}).has_value());
}

TEST(JsonTimeTest, DecodesAsGo) {
  // Time has no place for an offset, so 03:04:05+02:00 is kept as 01:04:05 UTC.
  Result<Stamp> s = DecodeJson<Stamp>(R"({"at":"2024-01-02T03:04:05+02:00"})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->at, At(2024, 1, 2, 1, 4, 5, 0));
  s = DecodeJson<Stamp>(R"({"at":"2024-01-02T03:04:05.5Z","ptr":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->at, At(2024, 1, 2, 3, 4, 5, 500000000));
  // An optional equals a plain value only when it is engaged, so this also proves that a zero time
  // in the input is stored, not treated as absent.
  EXPECT_EQ(s->ptr, kZeroTime);
  s = DecodeJson<Stamp>(R"({"at":null})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->at, kZeroTime);
  // The number's raw text reaches the time parser, which fails at once on the missing opening
  // quote; hence a parsing message and not a JSON type mismatch.
  EXPECT_EQ(DecodeJson<Stamp>(R"({"at":5})").error().message(),
            R"(parsing time "5" as "\"2006-01-02T15:04:05Z07:00\"": cannot parse "5" as "\"")");
  EXPECT_FALSE(DecodeJson<Stamp>(R"({"at":"x"})").has_value());
}

// json.Unmarshal into a time.Time in Go 1.19: the literal, quotes and escapes included, is parsed
// against the quoted layout, and the time package quotes the texts.
TEST(JsonTimeTest, BadTimesFailAsGo) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {R"("2021-13-01T00:00:00Z")",
       R"(parsing time "\"2021-13-01T00:00:00Z\"": month out of range)"},
      {R"("2021-01-01T00:00:00\u005a")",
       R"(parsing time "\"2021-01-01T00:00:00\\u005a\"" as "\"2006-01-02T15:04:05Z07:00\"": )"
       R"(cannot parse "\\u005a\"" as "Z07:00")"},
      {R"("abc")",
       R"(parsing time "\"abc\"" as "\"2006-01-02T15:04:05Z07:00\"": cannot parse "abc\"" as "2006")"},
      {"12", R"(parsing time "12" as "\"2006-01-02T15:04:05Z07:00\"": cannot parse "12" as "\"")"},
      {"true",
       R"(parsing time "true" as "\"2006-01-02T15:04:05Z07:00\"": cannot parse "true" as "\"")"},
      {R"({"a": 1})",
       R"(parsing time "{\"a\": 1}" as "\"2006-01-02T15:04:05Z07:00\"": cannot parse "{\"a\": 1}" as "\"")"},
      {"[1, 2]",
       R"(parsing time "[1, 2]" as "\"2006-01-02T15:04:05Z07:00\"": cannot parse "[1, 2]" as "\"")"},
      {"-1.5e3",
       R"(parsing time "-1.5e3" as "\"2006-01-02T15:04:05Z07:00\"": cannot parse "-1.5e3" as "\"")"},
      {R"("2021-01-01T00:00:00Z ")",
       R"(parsing time "\"2021-01-01T00:00:00Z \"" as "\"2006-01-02T15:04:05Z07:00\"": )"
       R"(cannot parse " \"" as "\"")"},
      {R"("\u00e9")",
       R"(parsing time "\"\\u00e9\"" as "\"2006-01-02T15:04:05Z07:00\"": cannot parse "\\u00e9\"" as "2006")"},
      {"\"\xC3\xA9\"",
       R"(parsing time "\"\xc3\xa9\"" as "\"2006-01-02T15:04:05Z07:00\"": cannot parse "\xc3\xa9\"" as "2006")"},
      {"\"\xFF\"",
       R"(parsing time "\"\xff\"" as "\"2006-01-02T15:04:05Z07:00\"": cannot parse "\xff\"" as "2006")"},
      {R"("")",
       R"(parsing time "\"\"" as "\"2006-01-02T15:04:05Z07:00\"": cannot parse "\"" as "2006")"},
      {R"("2021-02-30T00:00:00Z")", R"(parsing time "\"2021-02-30T00:00:00Z\"": day out of range)"},
      {R"("2021-01-01T00:00:00+0100")",
       R"(parsing time "\"2021-01-01T00:00:00+0100\"" as "\"2006-01-02T15:04:05Z07:00\"": )"
       R"(cannot parse "+0100\"" as "Z07:00")"},
      {R"("\"2021-01-01T00:00:00Z\"")",
       R"(parsing time "\"\\\"2021-01-01T00:00:00Z\\\"\"" as "\"2006-01-02T15:04:05Z07:00\"": )"
       R"(cannot parse "\\\"2021-01-01T00:00:00Z\\\"\"" as "2006")"},
      {R"("2021-01-01 00:00:00Z")",
       R"(parsing time "\"2021-01-01 00:00:00Z\"" as "\"2006-01-02T15:04:05Z07:00\"": )"
       R"(cannot parse " 00:00:00Z\"" as "T")"},
  };
  for (const auto& c : cases) {
    Result<Time> t = DecodeJson<Time>(c.in);
    // This must stop the test, as the next line reads error(), which exists only on failure.
    ASSERT_FALSE(t) << c.in;
    EXPECT_EQ(t.error().message(), c.want) << c.in;
  }
  // A good literal through the same top-level path; the offset moves it back across midnight into
  // the previous year.
  Result<Time> t = DecodeJson<Time>(R"("2021-01-01T00:00:00.5+01:00")");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, At(2020, 12, 31, 23, 0, 0, 500000000));
}

// The optional members tell null from empty: an unset one encodes as null, an engaged empty one as
// [], {} or "".
struct Mixed {
  std::int64_t n = 0;
  Time t = kZeroTime;
  std::string s;
  std::optional<std::vector<std::string>> l;
  std::optional<std::map<std::string, std::int64_t>> m;
  std::optional<Bytes> b;
  std::optional<std::int64_t> p;
  std::optional<std::vector<Time>> ts;
};
PELMOR_JSON_FIELDS(Mixed, (n, "n"), (t, "t"), (s, "s"), (l, "l"), (m, "m"), (b, "b"), (p, "p"),
                   (ts, "ts"));

// json.Unmarshal into a fresh struct and json.Marshal of the result, in Go 1.19.
TEST(JsonTimeTest, ATimeErrorEndsDecodingAndNilStaysNil) {
  // Here want is the struct encoded after decoding, even when that failed. A type mismatch is
  // remembered and decoding goes on, with the first one reported: a bad l still lets p be reached,
  // which becomes 0. A bad time stops everything and its error replaces an earlier mismatch, so s
  // stays empty after a bad t. In ts the failing element remains as the zero time, and the
  // elements and fields after it are not read.
  const struct {
    std::string_view in, want, error;
  } cases[] = {
      {R"({"n":"x","t":"bad","s":"ok"})",
       R"({"n":0,"t":"0001-01-01T00:00:00Z","s":"","l":null,"m":null,"b":null,"p":null,"ts":null})",
       R"(parsing time "\"bad\"" as "\"2006-01-02T15:04:05Z07:00\"": cannot parse "bad\"" as "2006")"},
      {R"({"t":"bad","n":"x","s":"ok"})",
       R"({"n":0,"t":"0001-01-01T00:00:00Z","s":"","l":null,"m":null,"b":null,"p":null,"ts":null})",
       R"(parsing time "\"bad\"" as "\"2006-01-02T15:04:05Z07:00\"": cannot parse "bad\"" as "2006")"},
      {R"({"s":"ok","t":12})",
       R"({"n":0,"t":"0001-01-01T00:00:00Z","s":"ok","l":null,"m":null,"b":null,"p":null,"ts":null})",
       R"(parsing time "12" as "\"2006-01-02T15:04:05Z07:00\"": cannot parse "12" as "\"")"},
      {R"({"l":"x","m":[1],"b":"!!!","p":"x"})",
       R"({"n":0,"t":"0001-01-01T00:00:00Z","s":"","l":null,"m":null,"b":null,"p":0,"ts":null})",
       "json: cannot unmarshal string into Go struct field Mixed.l of type []string"},
      {R"({"b":5})",
       R"({"n":0,"t":"0001-01-01T00:00:00Z","s":"","l":null,"m":null,"b":null,"p":null,"ts":null})",
       "json: cannot unmarshal number into Go struct field Mixed.b of type []uint8"},
      {R"({"l":[1]})",
       R"({"n":0,"t":"0001-01-01T00:00:00Z","s":"","l":[""],"m":null,"b":null,"p":null,"ts":null})",
       "json: cannot unmarshal number into Go struct field Mixed.l of type string"},
      {R"({"ts":["2021-01-01T00:00:00Z","bad","2021-01-01T00:00:00Z"],"s":"after"})",
       R"({"n":0,"t":"0001-01-01T00:00:00Z","s":"","l":null,"m":null,"b":null,"p":null,)"
       R"("ts":["2021-01-01T00:00:00Z","0001-01-01T00:00:00Z"]})",
       R"(parsing time "\"bad\"" as "\"2006-01-02T15:04:05Z07:00\"": cannot parse "bad\"" as "2006")"},
      {R"({"l":[],"m":{},"b":""})",
       R"({"n":0,"t":"0001-01-01T00:00:00Z","s":"","l":[],"m":{},"b":"","p":null,"ts":null})", ""},
  };
  for (const auto& c : cases) {
    Mixed m;
    // Decoding into an existing struct leaves the partial result readable after an error, which a
    // Result holding only the error could not show.
    Status s = DecodeJsonInto(c.in, m);
    // An empty error in the table stands for success.
    EXPECT_EQ(s ? std::string() : s.error().message(), c.error) << c.in;
    EXPECT_EQ(EncodeJson(m).value(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace pelmor::base
