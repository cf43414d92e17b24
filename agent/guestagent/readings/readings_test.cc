/*
 * Runs sys.resources through CallVerb, so decoding, gathering and the JSON answer are checked
 * together against a fake executor. Fields that are zero or empty do not appear in the answer, so
 * a missing key means the figure was 0 or its source was not read. The tests go from a light
 * reading, to soaking without a data folder, to soaking with one, and end with payloads that do
 * not decode.
 */
#include "agent/guestagent/readings/readings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/guestagent/readings/readings_journal.h"
#include "testing/guestagent/call_verb.h"
#include "testing/guestagent/fake_executor.h"

namespace pelmor::guestagent::internal {
namespace {

using testing::CallVerb;

// The properties must stand in the same order as in the code's own call, since the expectation is
// a whole command line.
std::vector<std::string> show(const std::string& unit) {
  return {"systemctl", "show", "-p", "ControlGroup", "-p", "MainPID", "-p", "NRestarts", unit};
}

// The commands every reading runs, answered with nothing to report.
void quietSystem(testing::FakeExecutor& fake) {
  // The notice is dropped and no cursor follows it, so the reading reports no kernel lines and
  // stores nothing. The dmsetup answer below has no colon and is dropped as well.
  fake.runner.ExpectPrefix({"journalctl"}).Output("-- No entries --\n").Times(0);
  fake.runner.Expect({"dmsetup", "table"}).Output("No devices found\n").Times(0);
}

TEST(GatherResourcesTest, ALightReadingOfTheSystemAndItsApps) {
  testing::FakeExecutor fake;
  fake.AddFile("/proc/loadavg", "0.50 0.40 0.30 1/100 999\n");
  fake.AddFile("/proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 600 kB\nAnonPages: 50 kB\n");
  // Bytes again: 2048 and 1024 come out as 2 and 1 KiB in the answer.
  fake.AddFile("/sys/block/zram0/mm_stat", "2048 0 1024\n");
  fake.AddFile("/proc/vmstat", "pswpin 3\npswpout 4\n");
  fake.AddFile("/proc/pressure/memory", "some avg10=0 avg60=1.25 avg300=0 total=1\n");
  // The path is the ControlGroup value from systemctl set between /sys/fs/cgroup and /memory.stat;
  // 10240 bytes give the rss_kb of 10.
  fake.AddFile("/sys/fs/cgroup/system.slice/app-a.service/memory.stat", "anon 10240\n");
  // Three names under the folder of MainPID 42 make fds 3.
  for (const char* fd : {"0", "1", "2"}) fake.AddFile(std::string("/proc/42/fd/") + fd, "");
  fake.runner.Expect(show("app-a.service"))
      .Output("ControlGroup=/system.slice/app-a.service\nMainPID=42\nNRestarts=2\n");
  // Not running: no descriptors, no memory of its own.
  fake.runner.Expect(show("app-b.service")).Output("ControlGroup=/\nMainPID=0\nNRestarts=0\n");
  // A failed systemctl costs app c its figures but not its entry: the answer still holds
  // {"name":"c"}.
  fake.runner.Expect(show("app-c.service")).ExitCode(1);
  fake.runner
      .Expect({"journalctl", "-k", "-p", "warning", "--no-pager", "--show-cursor", "-n", "100"})
      .Output("Dec 26 kernel: bad thing\n-- cursor: s=9\n");
  fake.runner.Expect({"dmsetup", "table"}).Output("vg-data: 0 8 linear 254:1 0\n");

  // "nounit" has no unit, and "-H" and "../x" are not accepted as unit names, so these three get
  // neither a systemctl call nor an entry.
  testing::VerbAnswer answer = CallVerb(fake, "sys.resources", R"({"apps":[
      {"name":"a","unit":"app-a.service"},{"name":"nounit"},{"name":"b","unit":"app-b.service"},
      {"name":"c","unit":"app-c.service"},{"name":"opt","unit":"-H"},{"name":"up","unit":"../x"}]})");
  EXPECT_EQ(answer.error, "");
  // App b has a name only, because the control group "/" and MainPID=0 both count as 0 and so does
  // its restart count. The pressure file has no "full" line, so only the "some" figure is there.
  EXPECT_EQ(answer.payload,
            R"({"payloads":[{"name":"a","rss_kb":10,"fds":3,"restarts":2},{"name":"b"},)"
            R"({"name":"c"}],"load1":0.5,"mem_total_kb":1000,"mem_available_kb":600,)"
            R"("anon_kb":50,"zram_orig_kb":2,"zram_used_kb":1,"pswpin":3,"pswpout":4,)"
            R"("mem_psi_some60":1.25,"kernel_errors":["Dec 26 kernel: bad thing"],)"
            R"("dm_targets":["vg-data: 0 8 linear 254:1 0"]})");
  // A light reading walks nothing costly, and without a data folder reads no volume.
  EXPECT_TRUE(fake.runner.Verify());
  EXPECT_EQ(fake.File(kKmsgCursorPath), "s=9\n");
}

TEST(GatherResourcesTest, NoVolumeCommandsWithoutADataFolderEvenWhenSoaking) {
  testing::FakeExecutor fake;
  quietSystem(fake);
  // The two du walks depend on soak alone and run without a data folder.
  fake.runner.Expect({"du", "-skx", "/var/log/journal"}).Output("64\t/var/log/journal\n");
  fake.runner.Expect({"du", "-skx", "/var/lib/containers"}).Output("128\t/var/lib/containers\n");
  testing::VerbAnswer answer = CallVerb(fake, "sys.resources", R"({"soak":true})");
  EXPECT_EQ(answer.payload, R"({"log_size_kb":64,"podman_store_kb":128})");
  // findmnt is on the list because reading the quota mode starts with it, and that too must wait
  // for a data folder.
  for (const auto& argv : fake.runner.Commands()) {
    EXPECT_NE(argv[0], "df");
    EXPECT_NE(argv[0], "btrfs");
    EXPECT_NE(argv[0], "findmnt");
  }
  EXPECT_TRUE(fake.runner.Verify());
}

TEST(GatherResourcesTest, ASoakReadingOfTheVolumeAndItsQuotaTree) {
  testing::FakeExecutor fake;
  quietSystem(fake);
  fake.runner.Expect({"df", "-kP", "/var/lib/pelmor"})
      .Output(
          "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
          "/dev/drbd0 100 40 60 40% /var/lib/pelmor\n");
  // Two lines that are not blank make snapshot_count 2; the empty one at the end is not counted.
  fake.runner.Expect({"btrfs", "subvolume", "list", "-s", "/var/lib/pelmor"})
      .Output("ID 257 gen 9 cgen 9 top level 5 otime x path a\nID 258 gen 9 path b\n\n");
  // du succeeds here but prints nothing, which parses to 0, so neither size appears in the answer.
  fake.runner.ExpectPrefix({"du"}).Output("").Times(2);
  // The UUID names the folder under /sys/fs/btrfs where the next line puts the mode file.
  fake.runner.Expect({"findmnt", "-no", "UUID", "/var/lib/pelmor"}).Output("u-1\n");
  fake.AddFile("/sys/fs/btrfs/u-1/qgroups/mode", "squota\n");
  // The first two lines do not start with a digit and are skipped. The other two come back in text
  // order, 0/256 before 1/9, without the "none" limit and the path.
  fake.runner.Expect({"btrfs", "qgroup", "show", "-pr", "--raw", "/var/lib/pelmor"})
      .Output(
          "Qgroupid Referenced Exclusive Max referenced Parent Path\n"
          "-------- ---------- --------- -------------- ------ ----\n"
          "1/9 300 300 none 2/1 <squota space holder>\n"
          "0/256 100 100 none 1/9 app\n");
  testing::VerbAnswer answer =
      CallVerb(fake, "sys.resources", R"({"data_dir":"/var/lib/pelmor","soak":true})");
  EXPECT_EQ(answer.payload, R"({"volume_used_kb":40,"snapshot_count":2,"quota_mode":"squota",)"
                            R"("qgroups":["0/256 100 100 1/9","1/9 300 300 2/1"]})");
  EXPECT_TRUE(fake.runner.Verify());

  // A quota mode that cannot be read leaves the tree unread.
  testing::FakeExecutor unread;
  quietSystem(unread);
  unread.runner.ExpectPrefix({"df"}).ExitCode(1);
  unread.runner.ExpectPrefix({"btrfs", "subvolume"}).ExitCode(1);
  // Two calls, one for the journal and one for the container store; a failure of the first does
  // not stop the second.
  unread.runner.ExpectPrefix({"du"}).ExitCode(1).Times(2);
  // No answer is scripted for the qgroup command, since a failed mode read returns before it.
  unread.runner.ExpectPrefix({"findmnt"}).Output("").ExitCode(1);
  EXPECT_EQ(CallVerb(unread, "sys.resources", R"({"data_dir":"/d","soak":true})").payload, "{}");
  EXPECT_TRUE(unread.runner.Verify());
}

TEST(GatherResourcesTest, OnlyAPayloadThatDoesNotDecodeFails) {
  testing::FakeExecutor fake;
  EXPECT_EQ(CallVerb(fake, "sys.resources").error, "unexpected end of JSON input");
  EXPECT_THAT(CallVerb(fake, "sys.resources", R"({"soak":"yes"})").error,
              ::testing::HasSubstr("cannot unmarshal string"));
  // This must come before the "{}" request below, which does decode and so runs commands.
  EXPECT_TRUE(fake.runner.Commands().empty());
  // Every source missing: an empty reading, no error.
  EXPECT_EQ(CallVerb(fake, "sys.resources", "{}").payload, "{}");
}

}  // namespace
}  // namespace pelmor::guestagent::internal
