/*
 * Checks FormatDuration, ParseDuration and RoundDuration against fixed tables of expected results.
 * The format table serves two tests: one compares the text made from each count, the other parses
 * that same text and expects the count again. The parse table mixes accepted and refused inputs,
 * and an empty error text marks the accepted ones. Rounding has its own small table inside its
 * test. The tests share only these constant tables, so they can run in any order.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace pelmor::base {
namespace {

using namespace std::string_view_literals;

// A row is used in both directions, so its text must also be one that ParseDuration turns back
// into exactly the same count.
struct FormatCase {
  std::int64_t nanoseconds;
  std::string_view want;
};

// Taken from Go 1.19: time.Duration(nanoseconds).String().
constexpr FormatCase kFormatCases[] = {
    {0, "0s"},
    {1, "1ns"},
    {2, "2ns"},
    {999, "999ns"},
    {1000, "1µs"},
    {1001, "1.001µs"},
    {1500, "1.5µs"},
    {999999, "999.999µs"},
    {1000000, "1ms"},
    {1500000, "1.5ms"},
    {250000000, "250ms"},
    {999999999, "999.999999ms"},
    {1000000000, "1s"},
    {1000000001, "1.000000001s"},
    {1500000000, "1.5s"},
    {59999999999, "59.999999999s"},
    {60000000000, "1m0s"},
    {61000000000, "1m1s"},
    {90000000000, "1m30s"},
    {135000000000, "2m15s"},
    {3599999999999, "59m59.999999999s"},
    {3600000000000, "1h0m0s"},
    {3600000000001, "1h0m0.000000001s"},
    {5400000000000, "1h30m0s"},
    {86400000000000, "24h0m0s"},
    {360000000000000, "100h0m0s"},
    {-1, "-1ns"},
    {-1000, "-1µs"},
    {-1500000, "-1.5ms"},
    {-1500000000, "-1.5s"},
    {-90000000000, "-1m30s"},
    {-3600000000000, "-1h0m0s"},
    {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
    {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
    {std::numeric_limits<int64_t>::min() + 1, "-2562047h47m16.854775807s"},
};

// For 135000000000 the nine fraction digits are all zero, so nothing is printed for them and 135
// remains; 135 % 60 gives "15s" and the quotient 2 gives "2m". The int64 limits are in the table
// because the minimum has no positive counterpart in a signed type, which is why its magnitude is
// taken in unsigned arithmetic.
TEST(DurationTest, FormatMatchesGo) {
  for (const auto& c : kFormatCases) {
    EXPECT_EQ(FormatDuration(Duration(c.nanoseconds)), c.want) << c.nanoseconds << "ns";
  }
}

// On a row with an error the count is a filler 0 that is not compared.
struct ParseCase {
  std::string_view in;
  std::int64_t nanoseconds;
  std::string_view error;  // empty when Go accepts the input
};

// Taken from Go 1.19: time.ParseDuration(in). The sum of two 1<<63 terms wraps to zero in Go,
// and so it does here.
constexpr ParseCase kParseCases[] = {
    {"0"sv, 0, ""},
    {"+0"sv, 0, ""},
    {"-0"sv, 0, ""},
    {"0s"sv, 0, ""},
    {"00s"sv, 0, ""},
    {"1s"sv, 1000000000, ""},
    {"+5m"sv, 300000000000, ""},
    {"-1.5h"sv, -5400000000000, ""},
    {"1.5s"sv, 1500000000, ""},
    {".5s"sv, 500000000, ""},
    {"5.s"sv, 5000000000, ""},
    {"1.s"sv, 1000000000, ""},
    {"1h30m"sv, 5400000000000, ""},
    {"2m15s"sv, 135000000000, ""},
    {"1h0m0s"sv, 3600000000000, ""},
    {"250ms"sv, 250000000, ""},
    {"1ns"sv, 1, ""},
    {"1us"sv, 1000, ""},
    {"1µs"sv, 1000, ""},
    {"1μs"sv, 1000, ""},
    {"1ms"sv, 1000000, ""},
    {"1m"sv, 60000000000, ""},
    {"1h"sv, 3600000000000, ""},
    {"1.000000001s"sv, 1000000001, ""},
    {"1.0000000001s"sv, 1000000000, ""},
    {"0.1ns"sv, 0, ""},
    {"0.3333333333h"sv, 1199999999880, ""},
    {"1.5µs"sv, 1500, ""},
    {"1m1.5s"sv, 61500000000, ""},
    {"3h2m1s4ms"sv, 10921004000000, ""},
    {"100000h"sv, 360000000000000000, ""},
    {"2562047h47m16.854775807s"sv, 9223372036854775807, ""},
    {"2562047h47m16.854775808s"sv, 0, R"(time: invalid duration "2562047h47m16.854775808s")"},
    {"9223372036854775807ns"sv, 9223372036854775807, ""},
    {"9223372036854775808ns"sv, 0, R"(time: invalid duration "9223372036854775808ns")"},
    {"-9223372036854775808ns"sv, std::numeric_limits<int64_t>::min(), ""},
    {"-9223372036854775809ns"sv, 0, R"(time: invalid duration "-9223372036854775809ns")"},
    {"-2562047h47m16.854775808s"sv, std::numeric_limits<int64_t>::min(), ""},
    {"3000000h"sv, 0, R"(time: invalid duration "3000000h")"},
    {"0.9999999999999999999999h"sv, 3600000000000, ""},
    {"1.00000000000000000000000000000000000001s"sv, 1000000000, ""},
    {"9223372036854.775807ms"sv, 9223372036854775807, ""},
    {"1h1h1h"sv, 10800000000000, ""},
    {""sv, 0, R"(time: invalid duration "")"},
    {"+"sv, 0, R"(time: invalid duration "+")"},
    {"-"sv, 0, R"(time: invalid duration "-")"},
    {"s"sv, 0, R"(time: invalid duration "s")"},
    {"1"sv, 0, R"(time: missing unit in duration "1")"},
    {"1h1"sv, 0, R"(time: missing unit in duration "1h1")"},
    {"10"sv, 0, R"(time: missing unit in duration "10")"},
    {"."sv, 0, R"(time: invalid duration ".")"},
    {".s"sv, 0, R"(time: invalid duration ".s")"},
    {"-.s"sv, 0, R"(time: invalid duration "-.s")"},
    {"1.5.5s"sv, 0, R"(time: missing unit in duration "1.5.5s")"},
    {" 1s"sv, 0, R"(time: invalid duration " 1s")"},
    {"1s "sv, 0, R"(time: unknown unit "s " in duration "1s ")"},
    {"1 s"sv, 0, R"(time: unknown unit " s" in duration "1 s")"},
    {"1h-30m"sv, 0, R"(time: unknown unit "h-" in duration "1h-30m")"},
    {"1x"sv, 0, R"(time: unknown unit "x" in duration "1x")"},
    {"1sec"sv, 0, R"(time: unknown unit "sec" in duration "1sec")"},
    {"1S"sv, 0, R"(time: unknown unit "S" in duration "1S")"},
    {"1H"sv, 0, R"(time: unknown unit "H" in duration "1H")"},
    {"1e3s"sv, 0, R"(time: unknown unit "e" in duration "1e3s")"},
    {"1_000s"sv, 0, R"(time: unknown unit "_" in duration "1_000s")"},
    {"1µ"sv, 0, R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
    {"1µm"sv, 0, R"(time: unknown unit "\xc2\xb5m" in duration "1\xc2\xb5m")"},
    {"1ms\""sv, 0, R"(time: unknown unit "ms\"" in duration "1ms\"")"},
    {"1\x00s"sv, 0, R"(time: unknown unit "\x00s" in duration "1\x00s")"},
    {"99999999999999999999s"sv, 0, R"(time: invalid duration "99999999999999999999s")"},
    {"9223372036854775808"sv, 0, R"(time: missing unit in duration "9223372036854775808")"},
    {"9223372036854775808ns9223372036854775808ns"sv, 0, ""},
    {"-9223372036854775808ns1ns"sv, 0, R"(time: invalid duration "-9223372036854775808ns1ns")"},
    {"+-1s"sv, 0, R"(time: invalid duration "+-1s")"},
    {"--1s"sv, 0, R"(time: invalid duration "--1s")"},
    {"0x10s"sv, 0, R"(time: unknown unit "x" in duration "0x10s")"},
    {"1.5e2ms"sv, 0, R"(time: unknown unit "e" in duration "1.5e2ms")"},
    {"Inf"sv, 0, R"(time: invalid duration "Inf")"},
};

// Fractions are scaled by their unit: "0.3333333333h" has digits 3333333333 and scale 10^10, an
// hour is 3.6 * 10^12 ns, so each digit step is worth 360 ns and the result is 1199999999880. In
// "1.5.5s" the second point directly follows a number, which leaves a unit of length zero and
// gives the missing unit error.
TEST(DurationTest, ParseMatchesGo) {
  for (const auto& c : kParseCases) {
    const Result<Duration> got = ParseDuration(c.in);
    // A row for a refused input needs its error text filled in, or it is checked as an accepted
    // one.
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, because the next line reads the value, which exists only on
      // success. It also ends the test at the first such row.
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(got->count(), c.nanoseconds) << c.in;
    } else {
      // The value is streamed only when the assertion fails, that is, when there is one to read.
      ASSERT_FALSE(got.has_value()) << c.in << " gave " << got->count();
      // The row is not streamed here, since the expected text already quotes the input.
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Parses the expected text, not fresh output of FormatDuration; together with the format test this
// proves the round trip. The minimum passes because a total of exactly 1<<63 is accepted when a
// minus sign leads.
TEST(DurationTest, FormatParsesBack) {
  for (const auto& c : kFormatCases) {
    const Result<Duration> back = ParseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << c.want << ": " << back.error().message();
    EXPECT_EQ(back->count(), c.nanoseconds) << c.want;
  }
}

// Cases from Go 1.19's time.Duration.Round.
TEST(DurationTest, RoundMatchesGo) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  // The fields follow the argument order of RoundDuration, then the result.
  struct Case {
    Duration d, m, want;
  };
  // Halves are the delicate rows. For -30s to a minute the remainder is made positive, 30s + 30s
  // is not below 1m, and -30s + 30s - 1m gives -1m; at -29s the doubled remainder is 58s, so the
  // result is zero. A zero multiple must return early, before the remainder would divide by it.
  const Case cases[] = {
      {seconds(20), minutes(1), Duration::zero()},
      {seconds(30), minutes(1), minutes(1)},
      {seconds(40), minutes(1), minutes(1)},
      {std::chrono::hours(2) + minutes(5) + seconds(31), minutes(1),
       std::chrono::hours(2) + minutes(6)},
      {-seconds(30), minutes(1), -minutes(1)},
      {-seconds(29), minutes(1), Duration::zero()},
      {seconds(7), Duration::zero(), seconds(7)},
      {std::chrono::milliseconds(1500), seconds(1), seconds(2)},
  };
  for (const Case& c : cases) {
    // The comparison is on Duration values; FormatDuration only makes the failure message
    // readable.
    EXPECT_EQ(RoundDuration(c.d, c.m), c.want) << FormatDuration(c.d) << " " << FormatDuration(c.m);
  }
}

}  // namespace
}  // namespace pelmor::base
