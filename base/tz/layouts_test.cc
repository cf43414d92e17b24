/*
 * Checks the wall-clock texts in two ways. The first test converts Unix seconds through the Berlin
 * zone and compares all six layouts with recorded results, so it depends on the zone data as well
 * as on the formatting. The second fills a CivilTime by hand and walks the name tables, needing no
 * zone files.
 */
#include "base/tz/layouts.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/peer.h"

namespace pelmor::tz {
namespace {

// From Go 1.19: time.Unix(u, 0).In(Europe/Berlin).Format of "15:04", "15:04:05", "2006-01-02",
// "2 Jan", "Mon 2 Jan" and "Mon 2 Jan 15:04".
TEST(LayoutsTest, FormatAsGo) {
  base::Result<Location> berlin = LoadLocation("Europe/Berlin");
  if (!berlin) PELMOR_SKIP_WITHOUT_PEER(berlin.error().message() << " (install tzdata)");
  struct Case {
    int64_t unix;
    std::string_view clock, clock_seconds, date, day_month, weekday_day_month, full;
  };
  // The neighbours 1711846799 and 1711846800 straddle the spring change, where 01:59:59 is
  // followed by 03:00:00. 1735689599 is the last second of 2024 in UTC but already 00:59:59 on
  // January 1 in Berlin, so the date must come from the local reading.
  const Case kCases[] = {
      {0, "01:00", "01:00:00", "1970-01-01", "1 Jan", "Thu 1 Jan", "Thu 1 Jan 01:00"},
      {1709503500, "23:05", "23:05:00", "2024-03-03", "3 Mar", "Sun 3 Mar", "Sun 3 Mar 23:05"},
      {1711846799, "01:59", "01:59:59", "2024-03-31", "31 Mar", "Sun 31 Mar", "Sun 31 Mar 01:59"},
      {1711846800, "03:00", "03:00:00", "2024-03-31", "31 Mar", "Sun 31 Mar", "Sun 31 Mar 03:00"},
      {1735689599, "00:59", "00:59:59", "2025-01-01", "1 Jan", "Wed 1 Jan", "Wed 1 Jan 00:59"},
      {951825600, "13:00", "13:00:00", "2000-02-29", "29 Feb", "Tue 29 Feb", "Tue 29 Feb 13:00"},
      {4102444800, "01:00", "01:00:00", "2100-01-01", "1 Jan", "Fri 1 Jan", "Fri 1 Jan 01:00"},
      {1000000000, "03:46", "03:46:40", "2001-09-09", "9 Sep", "Sun 9 Sep", "Sun 9 Sep 03:46"},
      {1234567890, "00:31", "00:31:30", "2009-02-14", "14 Feb", "Sat 14 Feb", "Sat 14 Feb 00:31"},
  };
  for (const Case& c : kCases) {
    // Names the failing instant, since all cases share the same expectations.
    SCOPED_TRACE(c.unix);
    CivilTime t = berlin->At(base::Time(std::chrono::seconds(c.unix)));
    EXPECT_EQ(FormatClock(t), c.clock);
    EXPECT_EQ(FormatClockSeconds(t), c.clock_seconds);
    EXPECT_EQ(FormatDate(t), c.date);
    EXPECT_EQ(FormatDayMonth(t), c.day_month);
    EXPECT_EQ(FormatWeekdayDayMonth(t), c.weekday_day_month);
    EXPECT_EQ(FormatWeekdayDayMonthClock(t), c.full);
  }
}

TEST(LayoutsTest, YearIsFourDigitsAndNamesAreEnglish) {
  // The weekday keeps its default and does not fit this date; FormatDate does not read it.
  CivilTime t;
  t.year = 2;
  t.month = 2;
  t.day = 5;
  EXPECT_EQ(FormatDate(t), "0002-02-05");  // Go: "0002-02-05"
  const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(WeekdayAbbreviation(i), kWeekdays[i]);
  const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Months count from 1 but the array from 0, hence the i - 1.
  for (int i = 1; i <= 12; ++i) EXPECT_EQ(MonthAbbreviation(i), kMonths[i - 1]);
}

}  // namespace
}  // namespace pelmor::tz
