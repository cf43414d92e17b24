/*
 * Runs the `alerts` verb through the fixture against a store file written under state/, and
 * compares exit code, output and error text. The expected lines are spelled out in full, so a
 * change to a column width or a heading fails here. Tests that print times pin TZ to UTC, since
 * the verb shows local minutes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/cli/cli_test_fixture.h"

namespace pelmor::cli {
namespace {

using ::testing::StartsWith;

using AlertsTest = CliTest;

// Four records, oldest first: disk opened then resolved, a dismissed backup alert still open,
// and an event.
constexpr char kRecords[] = R"([
 {"key":"disk-low","kind":"open","severity":"warning","title":"Disk low","body":"2 GB left","at":"2026-12-20T08:00:00Z"},
 {"key":"backup-missed","kind":"open","severity":"critical","title":"No backup","body":"the folder is gone","at":"2026-12-20T09:30:00+02:00","dismissed":true},
 {"key":"disk-low","kind":"resolved","title":"Disk fine","body":"30 GB left","at":"2026-12-21T10:00:00Z"},
 {"key":"update","kind":"event","severity":"info","title":"Updated","body":"to v3","at":"2026-12-22T23:59:00Z"}
])";

// Each expected line carries its three-space indent and its newline, so the same constant serves
// the open list and the history. "disk-low" is padded to 24 columns.
const std::string kDiskOpen =
    "   2026-12-20 08:00  warning  disk-low                 Disk low — 2 GB left\n";
// 09:30 at +02:00 is 07:30 in UTC. "critical" fills its 8 columns exactly, so just the separating
// space follows it.
const std::string kBackup =
    "   2026-12-20 07:30  critical backup-missed            No backup — the folder is gone\n";
const std::string kDiskResolved =
    "   2026-12-21 10:00  resolved disk-low                 Disk fine — 30 GB left\n";
const std::string kUpdate =
    "   2026-12-22 23:59  info     update                   Updated — to v3\n";

TEST_F(AlertsTest, OpenNowThenTheHistoryCutToN) {
  ScopedEnv tz("TZ", "UTC");
  dir_.WriteFile("state/alerts.json", kRecords);
  // Only the backup alert counts as open: dismissing it does not close it, disk-low was resolved
  // later, and "update" is an event.
  const std::string open = "── open now (1)\n" + kBackup;
  struct Case {
    std::vector<std::string> words;
    std::string history;
  };
  const std::string all = "── history (4 of 4)\n" + kDiskOpen + kBackup + kDiskResolved + kUpdate;
  const std::vector<Case> cases = {
      {{"alerts"}, all},
      {{"alerts", "-n", "0"}, all},
      {{"alerts", "-n", "-1"}, all},
      {{"alerts", "-n", "5"}, all},
      {{"alerts", "-n", "2"}, "── history (2 of 4)\n" + kDiskResolved + kUpdate},
  };
  for (const Case& c : cases) {
    Ran ran = Run(c.words);
    EXPECT_EQ(ran.code, 0);
    // The open list is the same for every -n; the count cuts the history alone.
    EXPECT_EQ(ran.out, open + c.history) << c.words.back();
    EXPECT_EQ(ran.err, "");
  }
}

TEST_F(AlertsTest, NothingOpenAndNoStoreAtAll) {
  ScopedEnv tz("TZ", "UTC");
  // This run must come before the file is written, because a missing store and an empty one print
  // different texts.
  Ran none = Run({"alerts"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "no alerts on this machine: nothing has happened yet.\n");
  dir_.WriteFile("state/alerts.json", "[]");
  Ran empty = Run({"alerts"});
  EXPECT_EQ(empty.out, "── open now (0)\n   nothing is wrong right now.\n── history (0 of 0)\n");
}

TEST_F(AlertsTest, AStoreThatCannotBeReadIsOne) {
  // A folder in the file's place exists but cannot be read, so it must not pass for a machine
  // without alerts.
  dir_.WriteFile("state/alerts.json/inside", "x");  // a folder where the file should be
  Ran folder = Run({"alerts"});
  EXPECT_EQ(folder.code, 1);
  EXPECT_THAT(folder.err, StartsWith("pelmor: the alert store could not be read (is this terminal "
                                     "running as administrator?): "));
  EXPECT_EQ(folder.out, "");
}

// Broken content shares the exit code and opening words of an unreadable store; 2 is kept for
// usage errors.
TEST_F(AlertsTest, AStoreThatDoesNotParseIsOne) {
  dir_.WriteFile("state/alerts.json", "{not json");
  Ran ran = Run({"alerts"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_THAT(ran.err, StartsWith("pelmor: the alert store could not be read"));
}

TEST_F(AlertsTest, WordsAndBadOptionsAreUsage) {
  EXPECT_EQ(Run({"alerts", "now"}).err, "pelmor alerts: takes no arguments\n");
  // "many" is not a number, so parsing the options fails before the store is read.
  EXPECT_EQ(Run({"alerts", "-n", "many"}).code, 2);
  EXPECT_EQ(Run({"alerts", "-sock", "x"}).code, 2);  // alerts talks to no agent
}

}  // namespace
}  // namespace pelmor::cli
