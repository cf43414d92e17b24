/*
 * Checks FormatRFC3339, FormatRFC3339Nano and ParseRFC3339 against tables of results taken from
 * Go, comparing whole strings, error texts included. Instants near 1970 are given as one 64-bit
 * count of nanoseconds, which reaches from 1677 to 2262. Times at or beyond those ends have tables
 * that give seconds and nanoseconds apart, and the zero time is given as kZeroTime or, in the
 * parse table, as a sentinel. The format table serves twice: once to check what the formatters
 * write, and once in RoundTrips, where its texts are read back to the counts they came from.
 */
#include "base/rfc3339.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace pelmor::base {
namespace {

using namespace std::string_view_literals;

// Takes the count from 1970 in UTC, negative before it. ParseMatchesGo and RoundTrips read the
// same count back with time_since_epoch().count(), so the tables for both directions use one unit.
Time FromUnixNano(std::int64_t ns) { return Time(Duration(ns)); }

// One instant and one offset with the text each formatter must give. RoundTrips also uses the
// rows, so a new row whose offset is in whole minutes must have an rfc3339_nano text that parses
// back to unix_nano.
struct FormatCase {
  std::int64_t unix_nano;
  // Seconds east of UTC, negative to the west. It need not be a whole minute: 3630 moves the clock
  // from 15:04:05 to 16:04:35, yet the suffix reads "+01:00", the odd 30 seconds being dropped
  // from it.
  int offset;
  // The fraction is cut towards the earlier second, not rounded: 999999999 still reads 00:00:00,
  // and -1, one nanosecond before 1970, reads 23:59:59 of the day before.
  std::string_view rfc3339;
  // Zeros are dropped only at the end of the fraction: 120000000 gives ".12", while a fraction of
  // 10 nanoseconds keeps its leading zeros as ".00000001".
  std::string_view rfc3339_nano;
};

// Taken from Go 1.19: time.Unix(0, unix_nano).In(time.FixedZone("", offset)).Format(...).
constexpr FormatCase kFormatCases[] = {
    {0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
    {1, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000000001Z"},
    {100000000, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.1Z"},
    {120000000, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.12Z"},
    {123456789, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.123456789Z"},
    {999999999, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.999999999Z"},
    {1000000000, 0, "1970-01-01T00:00:01Z", "1970-01-01T00:00:01Z"},
    {-1, 0, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
    {-1000000000, 0, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
    {1136214245000000000, 0, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
    {1136214245123000000, 0, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.123Z"},
    {1136214245000000010, 0, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.00000001Z"},
    {1709164800000000000, 0, "2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
    {951782400000000000, 0, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
    {946684799999999999, 0, "1999-12-31T23:59:59Z", "1999-12-31T23:59:59.999999999Z"},
    {std::numeric_limits<int64_t>::min() + 1, 0, "1677-09-21T00:12:43Z",
     "1677-09-21T00:12:43.145224193Z"},
    {std::numeric_limits<int64_t>::max(), 0, "2262-04-11T23:47:16Z",
     "2262-04-11T23:47:16.854775807Z"},
    {1136214245000000000, 7200, "2006-01-02T17:04:05+02:00", "2006-01-02T17:04:05+02:00"},
    {1136214245500000000, -25200, "2006-01-02T08:04:05-07:00", "2006-01-02T08:04:05.5-07:00"},
    {1136214245000000000, 19800, "2006-01-02T20:34:05+05:30", "2006-01-02T20:34:05+05:30"},
    {1136214245000000000, -12600, "2006-01-02T11:34:05-03:30", "2006-01-02T11:34:05-03:30"},
    {1136214245000000000, 50400, "2006-01-03T05:04:05+14:00", "2006-01-03T05:04:05+14:00"},
    {1136214245000000000, -43200, "2006-01-02T03:04:05-12:00", "2006-01-02T03:04:05-12:00"},
    {1136214245000000000, 3630, "2006-01-02T16:04:35+01:00", "2006-01-02T16:04:35+01:00"},
    {1136214245000000000, -30, "2006-01-02T15:03:35+00:00", "2006-01-02T15:03:35+00:00"},
    {1136214245000000000, 30, "2006-01-02T15:04:35+00:00", "2006-01-02T15:04:35+00:00"},
    {0, -3600, "1969-12-31T23:00:00-01:00", "1969-12-31T23:00:00-01:00"},
    {1704067199000000000, 3600, "2024-01-01T00:59:59+01:00", "2024-01-01T00:59:59+01:00"},
    {std::numeric_limits<int64_t>::max(), 3600, "2262-04-12T00:47:16+01:00",
     "2262-04-12T00:47:16.854775807+01:00"},
};

// The offset changes the clock reading and the suffix but not the instant. For 1136214245500000000
// at -25200 the UTC time 15:04:05.5 goes back seven hours, so the texts are "08:04:05-07:00" and
// "08:04:05.5-07:00" after the date. At 50400 the shift of fourteen hours also carries the date on
// to 3 January.
TEST(RFC3339Test, FormatMatchesGo) {
  for (const auto& c : kFormatCases) {
    const Time t = FromUnixNano(c.unix_nano);
    EXPECT_EQ(FormatRFC3339(t, c.offset), c.rfc3339) << c.unix_nano << " " << c.offset;
    EXPECT_EQ(FormatRFC3339Nano(t, c.offset), c.rfc3339_nano) << c.unix_nano << " " << c.offset;
  }
}

// The zero time lies 62135596800 seconds before 1970, too far for a 64-bit count of nanoseconds,
// so it cannot be a row of kFormatCases. An offset must still apply to it as to other times: two
// hours west of UTC it falls in year 0000, which has to be written with four digits.
TEST(RFC3339Test, ZeroTimeMatchesGo) {
  struct Case {
    int offset;
    std::string_view rfc3339;
    std::string_view rfc3339_nano;
  };
  // Taken from Go 1.19: time.Time{}.In(time.FixedZone("", offset)).Format(...).
  constexpr Case cases[] = {
      {0, "0001-01-01T00:00:00Z"sv, "0001-01-01T00:00:00Z"sv},
      {7200, "0001-01-01T02:00:00+02:00"sv, "0001-01-01T02:00:00+02:00"sv},
      {-7200, "0000-12-31T22:00:00-02:00"sv, "0000-12-31T22:00:00-02:00"sv},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(kZeroTime, c.offset), c.rfc3339);
    EXPECT_EQ(FormatRFC3339Nano(kZeroTime, c.offset), c.rfc3339_nano);
  }
}

// Marks the rows of kParseCases that must give the zero time, whose own count would not fit. It is
// not 0, which is a real expectation here (the start of 1970). The lowest real count in the table
// is one above this value, so the two cannot be confused; a row expecting exactly this count would
// be taken for the zero time.
constexpr std::int64_t kZero = std::numeric_limits<std::int64_t>::min();

// A text that must parse, and the instant it stands for after its offset is taken off. The offset
// itself is not recorded, as ParseRFC3339 answers in UTC.
struct ParseCase {
  std::string_view in;
  std::int64_t unix_nano;  // kZero for Go's zero time
};

// Taken from Go 1.19: time.Parse(time.RFC3339, in), as UnixNano.
constexpr ParseCase kParseCases[] = {
    {"2006-01-02T15:04:05Z"sv, 1136214245000000000},             // 2006-01-02T15:04:05Z
    {"2006-01-02T15:04:05.1Z"sv, 1136214245100000000},           // 2006-01-02T15:04:05.1Z
    {"2006-01-02T15:04:05.123456789Z"sv, 1136214245123456789},   // 2006-01-02T15:04:05.123456789Z
    {"2006-01-02T15:04:05.000000000Z"sv, 1136214245000000000},   // 2006-01-02T15:04:05Z
    {"2006-01-02T15:04:05.1234567891Z"sv, 1136214245123456789},  // 2006-01-02T15:04:05.123456789Z
    {"2006-01-02T15:04:05.12345678912345Z"sv,
     1136214245123456789},                                   // 2006-01-02T15:04:05.123456789Z
    {"2006-01-02T15:04:05,5Z"sv, 1136214245500000000},       // 2006-01-02T15:04:05.5Z
    {"2006-01-02T15:04:05+02:00"sv, 1136207045000000000},    // 2006-01-02T13:04:05Z
    {"2006-01-02T15:04:05-07:00"sv, 1136239445000000000},    // 2006-01-02T22:04:05Z
    {"2006-01-02T15:04:05.5-07:00"sv, 1136239445500000000},  // 2006-01-02T22:04:05.5Z
    {"2006-01-02T15:04:05+00:00"sv, 1136214245000000000},    // 2006-01-02T15:04:05Z
    {"2006-01-02T15:04:05-00:00"sv, 1136214245000000000},    // 2006-01-02T15:04:05Z
    {"2006-01-02T15:04:05+05:30"sv, 1136194445000000000},    // 2006-01-02T09:34:05Z
    {"2006-01-02T15:04:05+23:59"sv, 1136127905000000000},    // 2006-01-01T15:05:05Z
    {"2006-01-02T15:04:05+99:99"sv, 1135851905000000000},    // 2005-12-29T10:25:05Z
    {"2006-01-02T15:04:05+-1:00"sv, 1136217845000000000},    // 2006-01-02T16:04:05Z
    {"2006-01-02T1:04:05Z"sv, 1136163845000000000},          // 2006-01-02T01:04:05Z
    {"1970-01-01T00:00:00Z"sv, 0},                           // 1970-01-01T00:00:00Z
    {"1969-12-31T23:59:59.999999999Z"sv, -1},                // 1969-12-31T23:59:59.999999999Z
    {"2004-02-29T12:00:00Z"sv, 1078056000000000000},         // 2004-02-29T12:00:00Z
    {"2000-02-29T00:00:00Z"sv, 951782400000000000},          // 2000-02-29T00:00:00Z
    {"2023-12-31T23:59:59.999999999-01:00"sv,
     1704070799999999999},                                       // 2024-01-01T00:59:59.999999999Z
    {"2262-04-11T23:47:16.854775807Z"sv, 9223372036854775807},   // 2262-04-11T23:47:16.854775807Z
    {"1677-09-21T00:12:43.145224193Z"sv, -9223372036854775807},  // 1677-09-21T00:12:43.145224193Z
    {"2262-04-12T00:47:16.854775807+01:00"sv,
     9223372036854775807},  // 2262-04-11T23:47:16.854775807Z
    {"0001-01-01T00:00:00Z"sv, kZero},
    {"0001-01-01T01:00:00+01:00"sv, kZero},
    {"0001-01-01T00:00:00.000Z"sv, kZero},
};

// The rows pin down where Go is lenient. A comma may start the fraction, an hour may have one
// digit, and digits after the ninth are cut, so ".1234567891" gives 123456789 nanoseconds. Offsets
// are not held to a real zone's range: "+99:99" is 99 hours and 99 minutes, 362340 seconds, which
// takes 1136214245 back to 1135851905. "+-1:00" reads as one hour west and adds 3600 seconds.
TEST(RFC3339Test, ParseMatchesGo) {
  for (const auto& c : kParseCases) {
    const Result<Time> got = ParseRFC3339(c.in);
    // Ends the test at the first text refused, since the lines below read the value. The message
    // is built only on failure, so error() is not asked of a result that holds a time.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    // The zero time is tested as an instant, not as a text: "0001-01-01T01:00:00+01:00" counts as
    // zero too, because taking off its hour lands on the same moment.
    if (c.unix_nano == kZero) {
      EXPECT_TRUE(IsZero(*got)) << c.in;
    } else {
      // The offset is subtracted to reach UTC: 15:04:05+05:30 is 19800 seconds earlier than
      // 15:04:05Z, so 1136214245 becomes 1136194445, followed by nine digits of nanoseconds.
      EXPECT_EQ(got->time_since_epoch().count(), c.unix_nano) << c.in;
    }
  }
}

// A text that must be refused, with the entire message expected for it.
struct BadCase {
  // The sv suffix on the literals keeps the length the compiler knows. The row with "\x00Z" needs
  // this: made from a plain pointer, the view would end at the zero byte after 19 characters, and
  // the row would test a text that merely stops after its seconds.
  std::string_view in;
  // Written as raw strings, so a backslash here is a character of the message. Bytes outside ASCII
  // appear escaped one by one: "é" is the eight characters \xc3\xa9, and the zero byte is \x00.
  std::string_view error;
};

// Taken from Go 1.19: the error of time.Parse(time.RFC3339, in).
constexpr BadCase kBadCases[] = {
    {""sv, R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
    {"x"sv, R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
    {"2006"sv, R"(parsing time "2006" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "-")"},
    {"2006-01"sv,
     R"(parsing time "2006-01" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "-")"},
    {"2006-01-02"sv,
     R"(parsing time "2006-01-02" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
    {"2006-01-02T"sv,
     R"(parsing time "2006-01-02T" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "15")"},
    {"2006-01-02T15"sv,
     R"(parsing time "2006-01-02T15" as "2006-01-02T15:04:05Z07:00": cannot parse "" as ":")"},
    {"2006-01-02T15:04"sv,
     R"(parsing time "2006-01-02T15:04" as "2006-01-02T15:04:05Z07:00": cannot parse "" as ":")"},
    {"2006-01-02T15:04:05"sv,
     R"(parsing time "2006-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
    {"20x6-01-02T15:04:05Z"sv,
     R"(parsing time "20x6-01-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "-01-02T15:04:05Z" as "2006")"},
    {"-2006-01-02T15:04:05Z"sv,
     R"(parsing time "-2006-01-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "-2006-01-02T15:04:05Z" as "2006")"},
    {"06-01-02T15:04:05Z"sv,
     R"(parsing time "06-01-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-02T15:04:05Z" as "2006")"},
    {"2006/01/02T15:04:05Z"sv,
     R"(parsing time "2006/01/02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "/01/02T15:04:05Z" as "-")"},
    {"2006-1-02T15:04:05Z"sv,
     R"(parsing time "2006-1-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-02T15:04:05Z" as "01")"},
    {"2006-01-2T15:04:05Z"sv,
     R"(parsing time "2006-01-2T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "2T15:04:05Z" as "02")"},
    {"2006-13-02T15:04:05Z"sv, R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
    {"2006-00-02T15:04:05Z"sv, R"(parsing time "2006-00-02T15:04:05Z": month out of range)"},
    {"2006-01-00T15:04:05Z"sv, R"(parsing time "2006-01-00T15:04:05Z": day out of range)"},
    {"2006-01-32T15:04:05Z"sv, R"(parsing time "2006-01-32T15:04:05Z": day out of range)"},
    {"2006-02-29T15:04:05Z"sv, R"(parsing time "2006-02-29T15:04:05Z": day out of range)"},
    {"2006-04-31T15:04:05Z"sv, R"(parsing time "2006-04-31T15:04:05Z": day out of range)"},
    {"1900-02-29T00:00:00Z"sv, R"(parsing time "1900-02-29T00:00:00Z": day out of range)"},
    {"2006-01-02 15:04:05Z"sv,
     R"(parsing time "2006-01-02 15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 15:04:05Z" as "T")"},
    {"2006-01-02t15:04:05Z"sv,
     R"(parsing time "2006-01-02t15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "t15:04:05Z" as "T")"},
    {"2006-01-02T24:00:00Z"sv, R"(parsing time "2006-01-02T24:00:00Z": hour out of range)"},
    {"2006-01-02T15:60:00Z"sv, R"(parsing time "2006-01-02T15:60:00Z": minute out of range)"},
    {"2006-01-02T15:04:60Z"sv, R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
    {"2006-01-02T15:4:05Z"sv,
     R"(parsing time "2006-01-02T15:4:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "4:05Z" as "04")"},
    {"2006-01-02T15:04:5Z"sv,
     R"(parsing time "2006-01-02T15:04:5Z" as "2006-01-02T15:04:05Z07:00": cannot parse "5Z" as "05")"},
    {"2006-01-02T123:04:05Z"sv,
     R"(parsing time "2006-01-02T123:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "3:04:05Z" as ":")"},
    {"2006-01-02T15:04:05z"sv,
     R"(parsing time "2006-01-02T15:04:05z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
    {"2006-01-02T15:04:05+0200"sv,
     R"(parsing time "2006-01-02T15:04:05+0200" as "2006-01-02T15:04:05Z07:00": cannot parse "+0200" as "Z07:00")"},
    {"2006-01-02T15:04:05+02:00:00"sv,
     R"(parsing time "2006-01-02T15:04:05+02:00:00": extra text: ":00")"},
    {"2006-01-02T15:04:05+2:00"sv,
     R"(parsing time "2006-01-02T15:04:05+2:00" as "2006-01-02T15:04:05Z07:00": cannot parse "+2:00" as "Z07:00")"},
    {"2006-01-02T15:04:05+02-00"sv,
     R"(parsing time "2006-01-02T15:04:05+02-00" as "2006-01-02T15:04:05Z07:00": cannot parse "+02-00" as "Z07:00")"},
    {"2006-01-02T15:04:05+ab:cd"sv,
     R"(parsing time "2006-01-02T15:04:05+ab:cd" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
    {"2006-01-02T15:04:05*02:00"sv,
     R"(parsing time "2006-01-02T15:04:05*02:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
    {"2006-01-02T15:04:05.Z"sv,
     R"(parsing time "2006-01-02T15:04:05.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
    {"2006-01-02T15:04:05.123"sv,
     R"(parsing time "2006-01-02T15:04:05.123" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
    {"2006-01-02T15:04:05Z "sv, R"(parsing time "2006-01-02T15:04:05Z ": extra text: " ")"},
    {" 2006-01-02T15:04:05Z"sv,
     R"(parsing time " 2006-01-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 2006-01-02T15:04:05Z" as "2006")"},
    {"2006-01-02T15:04:05ZZ"sv, R"(parsing time "2006-01-02T15:04:05ZZ": extra text: "Z")"},
    {"2006-01-02T15:04:05Zé"sv,
     R"(parsing time "2006-01-02T15:04:05Z\xc3\xa9": extra text: "\xc3\xa9")"},
    {"2006-01-02T15:04:05.x"sv,
     R"(parsing time "2006-01-02T15:04:05.x" as "2006-01-02T15:04:05Z07:00": cannot parse ".x" as "Z07:00")"},
    {"2006-01-02T15:04:05UTC"sv,
     R"(parsing time "2006-01-02T15:04:05UTC" as "2006-01-02T15:04:05Z07:00": cannot parse "UTC" as "Z07:00")"},
    {"2006-01-02T15:04:05 Z"sv,
     R"(parsing time "2006-01-02T15:04:05 Z" as "2006-01-02T15:04:05Z07:00": cannot parse " Z" as "Z07:00")"},
    {"２００６-01-02T15:04:05Z"sv,
     R"(parsing time "\xef\xbc\x92\xef\xbc\x90\xef\xbc\x90\xef\xbc\x96-01-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "\xef\xbc\x92\xef\xbc\x90\xef\xbc\x90\xef\xbc\x96-01-02T15:04:05Z" as "2006")"},
    {"2006-01-02T15:04:05\x00Z"sv,
     R"(parsing time "2006-01-02T15:04:05\x00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "\x00Z" as "Z07:00")"},
};

// Three kinds of message are covered: a piece that does not fit the layout, a number out of range,
// and extra text after a full match. The first kind quotes what was left of the input at that
// point, so it also fixes how much was consumed. "06-01-02T15:04:05Z" loses "06-0" as its four
// year characters and reports "1-02T15:04:05Z", while a one-digit day is reported with its digit
// still there. Range messages leave out the layout.
TEST(RFC3339Test, ParseErrorsMatchGo) {
  for (const auto& c : kBadCases) {
    const Result<Time> got = ParseRFC3339(c.in);
    // Must stop the test when a bad text is accepted, because there is then no error to read
    // below.
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// Taken from Go 1.19: time.Parse(time.RFC3339, in), as Unix(), Nanosecond() and
// UTC().Format(time.RFC3339Nano). Years 0000 to 9999 in any offset, far from 1970 as well.
TEST(RFC3339Test, ParsesFarTimesAsGo) {
  // The expected instant is split in two because a single count of nanoseconds would overflow for
  // nearly all these years.
  struct Case {
    std::string_view in;
    // Whole seconds since 1970, rounded down, so that nanos is not negative before 1970. The row
    // for 1677 has -9223372037 with 145224192 nanoseconds added, not -9223372036 with some taken
    // away.
    std::int64_t unix;
    std::int32_t nanos;
    // The year can leave the range the parser takes once the offset is removed:
    // 9999-12-31T23:59:59-23:59 is 86340 seconds later in UTC and falls in year 10000, and the
    // first moment of year 0000 at +23:59 falls in year -0001.
    std::string_view utc;
  };
  // Two rows sit at the edge of a 64-bit nanosecond count: ...145224192 in 1677 is its lowest
  // value, and ...854775808 in 2262 is one past its highest. A parser that went through such a
  // count would go wrong on the second.
  constexpr Case cases[] = {
      {"9999-12-31T23:59:59Z"sv, 253402300799, 0, "9999-12-31T23:59:59Z"sv},
      {"9999-12-31T23:59:59.999999999Z"sv, 253402300799, 999999999,
       "9999-12-31T23:59:59.999999999Z"sv},
      {"9999-12-31T23:59:59+01:00"sv, 253402297199, 0, "9999-12-31T22:59:59Z"sv},
      {"9999-12-31T23:59:59-23:59"sv, 253402387139, 0, "10000-01-01T23:58:59Z"sv},
      {"0000-01-01T00:00:00Z"sv, -62167219200, 0, "0000-01-01T00:00:00Z"sv},
      {"0000-01-01T00:00:00+23:59"sv, -62167305540, 0, "-0001-12-31T00:01:00Z"sv},
      {"0001-01-01T00:00:00.000000001Z"sv, -62135596800, 1, "0001-01-01T00:00:00.000000001Z"sv},
      {"0001-01-01T00:00:00+00:01"sv, -62135596860, 0, "0000-12-31T23:59:00Z"sv},
      {"1677-09-21T00:12:43.145224192Z"sv, -9223372037, 145224192,
       "1677-09-21T00:12:43.145224192Z"sv},
      {"2262-04-11T23:47:16.854775808Z"sv, 9223372036, 854775808,
       "2262-04-11T23:47:16.854775808Z"sv},
      {"1000-06-15T12:30:00.5+05:30"sv, -30595942800, 500000000, "1000-06-15T07:00:00.5Z"sv},
      {"0400-02-29T00:00:00Z"sv, -49539340800, 0, "0400-02-29T00:00:00Z"sv},
  };
  for (const Case& c : cases) {
    const Result<Time> got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->UnixSeconds(), c.unix) << c.in;
    EXPECT_EQ(got->Nanosecond(), c.nanos) << c.in;
    // Formats without an offset, so this checks the conversion to UTC and also the formatter on
    // years such as 10000 and -0001.
    EXPECT_EQ(FormatRFC3339Nano(*got), c.utc) << c.in;
    // Guards against treating a time far from 1970 as the zero time. The nearest row is a single
    // nanosecond after it, and the 1677 row equals kZero when written as one count.
    EXPECT_FALSE(IsZero(*got)) << c.in;
  }
}

// Taken from Go 1.19: time.Unix(sec, nsec).In(time.FixedZone("", offset)).Format(...).
TEST(RFC3339Test, FormatsFarTimesAsGo) {
  // Seconds and nanoseconds are given apart, as Time::FromUnix takes them, to reach years that
  // FromUnixNano cannot.
  struct Case {
    std::int64_t sec;
    std::int64_t nsec;
    int offset;
    std::string_view rfc3339;
    std::string_view rfc3339_nano;
  };
  // Years are padded to four digits but not limited to them: one second after 9999 ends gives
  // "10000", and one second before year 0000 gives "-0001". The offset can cross that line too, as
  // 9999-12-31T23:59:59Z is already in year 10000 at 3600.
  constexpr Case cases[] = {
      {253402300799, 0, 0, "9999-12-31T23:59:59Z"sv, "9999-12-31T23:59:59Z"sv},
      {253402300799, 999999999, 0, "9999-12-31T23:59:59Z"sv, "9999-12-31T23:59:59.999999999Z"sv},
      {253402300800, 0, 0, "10000-01-01T00:00:00Z"sv, "10000-01-01T00:00:00Z"sv},
      {253402300799, 0, 3600, "10000-01-01T00:59:59+01:00"sv, "10000-01-01T00:59:59+01:00"sv},
      {-62135596800, 1, 0, "0001-01-01T00:00:00Z"sv, "0001-01-01T00:00:00.000000001Z"sv},
      {-62167219200, 0, 0, "0000-01-01T00:00:00Z"sv, "0000-01-01T00:00:00Z"sv},
      {-62167219201, 0, 0, "-0001-12-31T23:59:59Z"sv, "-0001-12-31T23:59:59Z"sv},
      {-62135596800, 0, -60, "0000-12-31T23:59:00-00:01"sv, "0000-12-31T23:59:00-00:01"sv},
      {32503680000, 123000000, 0, "3000-01-01T00:00:00Z"sv, "3000-01-01T00:00:00.123Z"sv},
      {1000000000000, 0, 0, "33658-09-27T01:46:40Z"sv, "33658-09-27T01:46:40Z"sv},
      {-100000000000, 5, 0, "-1199-02-15T14:13:20Z"sv, "-1199-02-15T14:13:20.000000005Z"sv},
      {9223372036, 854775808, 0, "2262-04-11T23:47:16Z"sv, "2262-04-11T23:47:16.854775808Z"sv},
  };
  for (const Case& c : cases) {
    // nsec counts forward from sec even when sec is negative: -100000000000 with 5 shows as
    // 14:13:20.000000005, not as a moment before 14:13:20.
    const Time t = Time::FromUnix(c.sec, c.nsec);
    EXPECT_EQ(FormatRFC3339(t, c.offset), c.rfc3339) << c.sec;
    EXPECT_EQ(FormatRFC3339Nano(t, c.offset), c.rfc3339_nano) << c.sec;
  }
}

// Shows that the texts of kFormatCases lose nothing. At 3630, for example, "16:04:35+01:00" would
// read back as 15:04:35Z, 30 seconds after the instant it was made from, which is why such rows
// are passed over.
TEST(RFC3339Test, RoundTrips) {
  for (const auto& c : kFormatCases) {
    if (c.offset % 60 != 0) continue;  // the text shows whole minutes of the offset only
    // Only the text with the fraction can return the exact count; the whole-second text of the row
    // for 1 nanosecond would read back as 0.
    const Result<Time> back = ParseRFC3339(c.rfc3339_nano);
    ASSERT_TRUE(back.has_value()) << c.rfc3339_nano << ": " << back.error().message();
    EXPECT_EQ(back->time_since_epoch().count(), c.unix_nano) << c.rfc3339_nano;
  }
  // The zero time goes through the real formatter, not a table text, and is compared with IsZero
  // because it has no 64-bit nanosecond count.
  const Result<Time> zero = ParseRFC3339(FormatRFC3339Nano(kZeroTime));
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(IsZero(*zero));
}

}  // namespace
}  // namespace pelmor::base
