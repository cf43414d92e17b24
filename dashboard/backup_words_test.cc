/*
 * Pins the wording of the backup phrases at the values where a unit, a rounding or a source
 * changes. The cases are plain inputs and expected strings, with no dashboard or host set up.
 */
#include "dashboard/backup_words.h"

#include <gtest/gtest.h>

#include "dashboard/test_support.h"

namespace pelmor::dashboard {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(BackupWordsTest, AgoAtItsEdges) {
  struct Case {
    base::Duration d;
    const char* words;
  };
  // Each threshold is tried on both sides: 59 and 60 seconds, 59m59s and 60 minutes, 47h59m and 48
  // hours. The last case shows that a part day is dropped.
  for (const Case& c :
       {Case{seconds(-30), "just now"}, Case{seconds(59), "just now"},
        Case{seconds(60), "1 minute ago"}, Case{minutes(59) + seconds(59), "59 minutes ago"},
        Case{minutes(60), "1 hour ago"}, Case{hours(47) + minutes(59), "47 hours ago"},
        Case{hours(48), "2 days ago"}, Case{hours(24 * 9 + 23), "9 days ago"}}) {
    EXPECT_EQ(Ago(c.d), c.words) << c.d.count();
  }
}

TEST(BackupWordsTest, SizeWordAtItsEdges) {
  struct Case {
    int64_t n;
    const char* words;
  };
  // 1073741823 is one byte short of a gigabyte and rounds to "1024 MB"; 1288490189 is about 1.2
  // times 1024³ and shows the one decimal kept for GB.
  for (const Case& c :
       {Case{0, "0 bytes"}, Case{1023, "1023 bytes"}, Case{1024, "1 kB"}, Case{1048575, "1024 kB"},
        Case{1048576, "1 MB"}, Case{1073741823, "1024 MB"}, Case{1073741824, "1.0 GB"},
        Case{1288490189, "1.2 GB"}}) {
    EXPECT_EQ(SizeWord(c.n), c.words) << c.n;
  }
}

TEST(BackupWordsTest, BackupWhenInTheHouseholdsZone) {
  EXPECT_EQ(BackupWhen(test::At("2024-03-05T02:14:59Z"), tz::UTC()), "Tue 5 Mar, 02:14");
  EXPECT_EQ(BackupWhen(test::At("2024-12-31T23:05:00Z"), tz::UTC()), "Tue 31 Dec, 23:05");
}

TEST(BackupWordsTest, RunEndedTakesTheNightOfTheSameStart) {
  BackupRun night;
  night.at = {test::At("2026-03-09T12:00:00Z"), 3600};
  night.bytes_added = 5 * 1048576;
  const base::Time same = test::At("2026-03-09T12:00:00Z");
  EXPECT_EQ(RunEnded(same, false, "ignored", {night}), "Done: 5 MB added.");
  night.error = "the folder went away";
  EXPECT_EQ(RunEnded(same, false, "ignored", {night}), "Did not finish: the folder went away");
  // One second's difference is enough to make it another run, so the failed flag and the detail
  // decide.
  const base::Time other = test::At("2026-03-09T12:00:01Z");
  EXPECT_EQ(RunEnded(other, true, "restic failed", {night}), "Did not finish: restic failed");
  EXPECT_EQ(RunEnded(other, false, "nothing new", {}), "Done: nothing new");
}

}  // namespace
}  // namespace pelmor::dashboard
