/*
 * Covers the live rows from both ends: AssessLive is given facts written by hand, and GatherLive
 * is given a fake reader. The W32Time rule that turns a configured source into "yes", "no" or ""
 * is tested here as well. Rows are picked by position, so the tests also hold AssessLive to its
 * order of disk, clock, then disk health.
 */
#include "agent/reportcard/live.h"

#include <gtest/gtest.h>

#include "agent/reportcard/w32time.h"
#include "testing/reportcard/fake_host_reader.h"

namespace pelmor::reportcard {
namespace {

TEST(AssessLive, DiskRow) {
  struct Case {
    int64_t free;
    Check want;
  };
  // The values sit on both sides of each boundary: 2048 is the least that passes, 2047 the most
  // that is refused, 1 the least that is refused, and 0 means unreadable and so warns.
  for (const Case& c : {
           Case{2048, {"disk", kPass, "2 GB free on this machine", ""}},
           Case{2047,
                {"disk", kRefuse, "2047 MB free on this machine",
                 "free some space: keep about 2 GB free for this computer's own system; updates "
                 "and new apps are refused without it"}},
           Case{1,
                {"disk", kRefuse, "1 MB free on this machine",
                 "free some space: keep about 2 GB free for this computer's own system; updates "
                 "and new apps are refused without it"}},
           Case{0, {"disk", kWarn, "could not measure free space on this machine", ""}},
       }) {
    EXPECT_EQ(AssessLive({.disk_free_mb = c.free, .ntp_synced = "yes"}, WindowsTexts()).at(0),
              c.want)
        << c.free;
  }
}

TEST(AssessLive, ClockRowInEachPlatformsWords) {
  EXPECT_EQ(AssessLive({.disk_free_mb = 9000, .ntp_synced = "yes"}, WindowsTexts()).at(1),
            (Check{"clock", kPass, "synchronised with a time server", ""}));
  EXPECT_EQ(AssessLive({.disk_free_mb = 9000, .ntp_synced = "no"}, WindowsTexts()).at(1),
            (Check{"clock", kWarn, "not synchronised with a time server",
                   "turn on Settings > Time & language > Date & time > Set the time "
                   "automatically; certificates, alerts and backups are dated by this clock"}));
  // Only the fix is compared, because the status and detail of this row do not depend on the
  // platform.
  EXPECT_EQ(AssessLive({.disk_free_mb = 9000, .ntp_synced = "no"}, LinuxTexts()).at(1).fix,
            "run `timedatectl set-ntp true`; certificates, alerts and backups are dated by this "
            "clock");
  EXPECT_EQ(AssessLive({.disk_free_mb = 9000, .ntp_synced = ""}, WindowsTexts()).at(1),
            (Check{"clock", kWarn, "could not read whether the clock is synchronised", ""}));
}

TEST(AssessLive, OneHealthRowPerDiskInOrder) {
  std::vector<Check> rows =
      AssessLive({.disk_free_mb = 9000,
                  .ntp_synced = "yes",
                  .disks = {{.device = "/dev/sda", .read = true}, {.device = "/dev/sdb"}}},
                 LinuxTexts());
  // Two fixed rows plus two disks. The second disk leaves `read` unset, so its row warns instead
  // of passing.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2].detail, "/dev/sda: no warnings in its health report");
  EXPECT_EQ(rows[3].status, kWarn);
  // Without disks no health row is added, not even a placeholder.
  EXPECT_EQ(AssessLive({.disk_free_mb = 9000, .ntp_synced = "yes"}, WindowsTexts()).size(), 2u);
}

TEST(W32TimeSynced, ConfiguredSource) {
  struct Case {
    const char* type;
    const char* want;
  };
  // The value is trimmed and compared without regard to case, but as a whole: "NT5DS,0x9" begins
  // with a known word and still reads as unknown.
  for (const Case& c : {Case{" nt5ds ", "yes"}, Case{"NTP", "yes"}, Case{"AllSync", "yes"},
                        Case{"NoSync", "no"}, Case{"", ""}, Case{"NT5DS,0x9", ""}}) {
    EXPECT_EQ(internal::w32timeSynced(c.type), c.want) << c.type;
  }
}

TEST(GatherLive, ReadsTheDataFoldersDisks) {
  testing::FakeHostReader reader;
  reader.places.data_folder = "/var/lib/pelmor-host";
  reader.disk_free_mb["/var/lib/pelmor-host"] = 5000;
  reader.ntp_synced = "no";
  reader.data_disks = std::vector<std::string>{"/dev/vda"};
  // The run fails but still leaves JSON with a message. The row must quote that message, which
  // tells the reader more than "exit status 1".
  reader.smart["/dev/vda"] = {
      .output =
          R"({"smartctl": {"messages": [{"string": "/dev/vda: Unable to detect device type"}]}})",
      .status = base::Fail(base::Error("exit status 1"))};
  LiveFacts facts = GatherLive(base::Context::Background(), reader);
  EXPECT_EQ(facts.disk_free_mb, 5000);
  EXPECT_EQ(facts.ntp_synced, "no");
  ASSERT_EQ(facts.disks.size(), 1u);
  // Going through SMARTCheck checks the words a person sees, not just the stored reason.
  EXPECT_EQ(SMARTCheck(facts.disks[0]).detail,
            "could not read /dev/vda's health report: /dev/vda: Unable to detect device type");

  // The same reader now fails to list its disks. The one entry left is named after the data
  // folder, and the listing error ends up inside the row's detail.
  reader.data_disks = base::Fail(base::Error("/var/lib/pelmor-host is on no block device"));
  facts = GatherLive(base::Context::Background(), reader);
  ASSERT_EQ(facts.disks.size(), 1u);
  EXPECT_EQ(SMARTCheck(facts.disks[0]).detail,
            "could not read /var/lib/pelmor-host's health report: cannot tell which disks hold "
            "it: /var/lib/pelmor-host is on no block device");
}

}  // namespace
}  // namespace pelmor::reportcard
