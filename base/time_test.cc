/*
 * Holds instants against fixed expected values in two parts. The first covers arithmetic, where a
 * difference saturates at the ends of a 64-bit nanosecond count while sums and comparisons stay
 * exact; the second covers conversion to and from chrono types. Parsed supplies the instants
 * written as text.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "base/rfc3339.h"

namespace pelmor::base {
namespace {

Time Parsed(std::string_view text) {
  // A failed parse is recorded as a test failure, then the default Time stands in so that the test
  // runs on.
  Result<Time> t = ParseRFC3339(text);
  EXPECT_TRUE(t) << text << ": " << t.error().message();
  return t.value_or(Time());
}

// Taken from Go 1.19: Time.Sub saturates at Duration's ends, Time.Add and the comparisons hold for
// any year.
TEST(TimeTest, SubAddAndOrderAsGo) {
  const Time never = Parsed("9999-12-31T23:59:59Z");
  const Time now = Parsed("2026-12-27T22:30:00Z");
  // Exactly INT64_MAX nanoseconds after the epoch, so one nanosecond more no longer fits a
  // Duration; the cases below step across that edge.
  const Time last = Parsed("2262-04-11T23:47:16.854775807Z");
  const Time epoch;
  struct Case {
    Time t, u;
    std::int64_t sub;
  };
  const Case cases[] = {
      {never, now, INT64_MAX},
      {now, never, INT64_MIN},
      {now, kZeroTime, INT64_MAX},
      {kZeroTime, now, INT64_MIN},
      {last, epoch, INT64_MAX},
      {last + Duration(1), epoch, INT64_MAX},
      {epoch, last, -INT64_MAX},
      {epoch, last + Duration(1), INT64_MIN},
      {epoch, last + Duration(2), INT64_MIN},
      {now, now - std::chrono::hours(1), 3'600'000'000'000},
      {Time::FromUnix(5, 100), Time::FromUnix(4, 999'999'900), 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((c.t - c.u).count(), c.sub)
        << FormatRFC3339Nano(c.t) << " - " << FormatRFC3339Nano(c.u);
  }
  EXPECT_GT(never, now);
  EXPECT_LT(kZeroTime, now);
  EXPECT_EQ(never, Parsed("9999-12-31T23:59:59Z"));
  EXPECT_LT(Time::FromUnix(7, 1), Time::FromUnix(7, 2));
  EXPECT_EQ(FormatRFC3339Nano(never + Duration::max()), "10292-04-10T23:47:15.854775807Z");
  EXPECT_EQ(FormatRFC3339Nano(never + Duration::min()), "9707-09-22T00:12:42.145224192Z");
  // Negating Duration::min() would overflow, so subtraction has to avoid it; the result lies one
  // nanosecond past adding Duration::max().
  EXPECT_EQ(FormatRFC3339Nano(never - Duration::min()), "10292-04-10T23:47:15.854775808Z");
}

TEST(TimeTest, ChronoValuesConvert) {
  using namespace std::chrono;
  const Time day = sys_days{December / 27 / 2026};
  EXPECT_EQ(FormatRFC3339(day), "2026-12-27T00:00:00Z");
  // One nanosecond before the epoch is second -1 plus 999'999'999 nanoseconds: the seconds round
  // down, not towards zero.
  const Time before = sys_time<nanoseconds>(nanoseconds(-1));
  EXPECT_EQ(before.UnixSeconds(), -1);
  EXPECT_EQ(before.Nanosecond(), 999'999'999);
  EXPECT_EQ(before.time_since_epoch().count(), -1);
  EXPECT_EQ(Time(Duration(1'500'000'000)).ToSysSeconds(), sys_seconds(seconds(1)));
  EXPECT_EQ(Time::FromUnix(0, -1), before);
  EXPECT_EQ(Time::FromUnix(1, 2'000'000'003), Time::FromUnix(3, 3));
  EXPECT_EQ(Parsed("9999-12-31T23:59:59Z").time_since_epoch(), Duration::max());
  EXPECT_EQ(kZeroTime.time_since_epoch(), Duration::min());
  EXPECT_TRUE(IsZero(Parsed("0001-01-01T00:00:00Z")));
}

}  // namespace
}  // namespace pelmor::base
