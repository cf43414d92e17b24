/*
 * Checks the zone loaded from a file by the days and hours it gives around clock changes, its
 * fallback to UTC, and that a replaced link counts at the next call.
 */
#include "dashboard/zone.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "dashboard/test_support.h"

namespace pelmor::dashboard {
namespace {

TEST(ZoneTest, TheZoneFileGivesTheDayAcrossSummerTime) {
  // The moments lie close to local midnight, where an offset wrong by an hour shows: 23:30 UTC
  // plus one hour is 00:30 the next day, so hour 0 on 29 March.
  const struct {
    std::string zone, at, day;
    int hour;
  } cases[] = {
      {"Europe/Berlin", "2026-03-28T23:30:00Z", "29 Mar 2026", 0},   // before the change: +1
      {"Europe/Berlin", "2026-03-29T22:30:00Z", "30 Mar 2026", 0},   // after it: +2
      {"Europe/Berlin", "2026-10-25T21:59:00Z", "25 Oct 2026", 22},  // winter again: +1
      {"America/New_York", "2026-03-08T04:59:00Z", "7 Mar 2026", 23},
      {"America/New_York", "2026-03-09T03:59:00Z", "8 Mar 2026", 23},  // summer: -4
      {"America/New_York", "2026-11-01T05:30:00Z", "1 Nov 2026", 1},   // 01:30 in summer time
      {"America/New_York", "2026-11-01T06:30:00Z", "1 Nov 2026", 1},   // and again in winter
  };
  for (const auto& c : cases) {
    const tz::Location zone = Zone("/usr/share/zoneinfo/" + c.zone);
    // Tells a loaded zone from the fallback, whose name is "UTC".
    EXPECT_EQ(zone.name(), "Local") << c.zone;
    const base::Time t = test::At(c.at);
    EXPECT_EQ(DayWords(t, zone), c.day) << c.zone << " " << c.at;
    EXPECT_EQ(zone.At(t).hour, c.hour) << c.zone << " " << c.at;
  }
}

TEST(ZoneTest, AnUnreadableOrBrokenFileIsUTC) {
  testing::TempDir dir;
  dir.WriteFile("broken", "TZif but not really");
  // A missing file, one that has the right first letters but no zone data behind them, and a
  // folder in place of a file.
  for (const std::string& path : {dir.Path("missing"), dir.Path("broken"), dir.path()}) {
    const tz::Location zone = Zone(path);
    EXPECT_EQ(zone.name(), "UTC") << path;
    EXPECT_EQ(DayWords(test::At("2026-03-08T23:59:59Z"), zone), "8 Mar 2026");
  }
}

// This overload keeps nothing between calls, so swapping the link is enough.
TEST(ZoneTest, AChangedZoneShowsOnTheNextCall) {
  testing::TempDir dir;
  const std::string link = dir.Path("localtime");
  const base::Time t = test::At("2026-03-08T23:30:00Z");
  ASSERT_EQ(::symlink("/usr/share/zoneinfo/America/New_York", link.c_str()), 0);
  EXPECT_EQ(DayWords(t, Zone(link)), "8 Mar 2026");
  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(::symlink("/usr/share/zoneinfo/Europe/Berlin", link.c_str()), 0);
  EXPECT_EQ(DayWords(t, Zone(link)), "9 Mar 2026");
}

}  // namespace
}  // namespace pelmor::dashboard
