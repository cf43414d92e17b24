/*
 * Checks the way from smartctl's text to a disk-health row in three stages: parseSMART on fixed or
 * built answers, SMARTCheck on hand-made readings, and ReadSMART through a fake reader. The raw
 * strings cover answers without a verdict, while nvme() and ata() build full reports in which only
 * the fields under test vary. Most results are compared as whole SMART or Check values, so a
 * change in any field, wording included, fails a test.
 */
#include "agent/reportcard/smart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/reportcard/fake_host_reader.h"

namespace pelmor::reportcard {
namespace {

// smartctl 7.3's answer for a virtio disk it cannot talk to (as on this machine's /dev/vda).
constexpr char kVirtio[] = R"j({
  "json_format_version": [1, 0],
  "smartctl": {"version": [7, 3], "messages": [
    {"string": "/dev/vda: Unable to detect device type", "severity": "error"}], "exit_status": 1},
  "local_time": {"time_t": 1798336477}
})j";

// An answer that reads no report and says nothing why.
constexpr char kSilent[] = R"j({"smartctl": {"version": [7, 3], "exit_status": 2}})j";

// A disk left in standby (-n standby): no report, the reason in the messages.
constexpr char kStandby[] = R"j({
  "smartctl": {"messages": [{"string": "Device is in STANDBY mode, exit(2)", "severity": "information"}],
               "exit_status": 2},
  "device": {"name": "/dev/sdb", "type": "sat", "protocol": "ATA"}
})j";

// Builds an NVMe report. Keys the decoder has no field for, such as temperature and
// num_err_log_entries, are left in so that these cases also show they are ignored.
std::string nvme(bool passed, int warning, int media_errors) {
  return R"j({"smartctl": {"version": [7, 3], "exit_status": 0},
  "device": {"name": "/dev/nvme0", "type": "nvme", "protocol": "NVMe"},
  "smart_status": {"passed": )j" +
         std::string(passed ? "true" : "false") +
         R"j(, "nvme": {"value": 0}},
  "nvme_smart_health_information_log": {"critical_warning": )j" +
         std::to_string(warning) + R"j(, "temperature": 33, "available_spare": 100,
    "percentage_used": 0, "media_errors": )j" +
         std::to_string(media_errors) + R"j(, "num_err_log_entries": 0}})j";
}

// Builds an ATA report with one table entry per (id, raw value) pair; an empty list gives an empty
// table. The other fields of an entry stay fixed, so id and raw.value alone can change the result.
std::string ata(bool passed, std::vector<std::pair<int, long long>> raws) {
  std::string table;
  for (auto [id, raw] : raws) {
    if (!table.empty()) table += ",";
    table += R"j({"id": )j" + std::to_string(id) +
             R"j(, "name": "x", "value": 100, "worst": 100, "thresh": 0, "raw": {"value": )j" +
             std::to_string(raw) + R"j(, "string": "0"}})j";
  }
  return R"j({"smartctl": {"version": [7, 3], "exit_status": 0},
  "device": {"name": "/dev/sda", "type": "sat", "protocol": "ATA"},
  "smart_status": {"passed": )j" +
         std::string(passed ? "true" : "false") +
         R"j(}, "ata_smart_attributes": {"revision": 16, "table": [)j" + table + "]}}";
}

// Each answer is judged as device /d. Fields left out of want keep their defaults and are compared
// too: an unread disk must have failing false and errors 0.
TEST(ParseSMART, Readings) {
  struct Case {
    std::string name, output;
    SMART want;
  };
  // Warning 9 is 1 + 8, bits 0 and 3, hence two reasons; 32 is bit 5, past the five names, so the
  // disk is not failing. For ATA, 65537 is 65536 + 1 and counts as 1, which with the 2 of id 197
  // makes 3, while id 9 with 7000 adds nothing. In the next case ids 5, 187, 197 and 198 give 1
  // each, and 199 is left out.
  const std::vector<Case> cases = {
      {"virtio", kVirtio, {.device = "/d", .why = "/dev/vda: Unable to detect device type"}},
      {"no report, no message",
       kSilent,
       {.device = "/d", .why = "no health report through this connection"}},
      {"standby", kStandby, {.device = "/d", .why = "Device is in STANDBY mode, exit(2)"}},
      {"nvme passing", nvme(true, 0, 0), {.device = "/d", .read = true}},
      {"nvme failed",
       nvme(false, 0, 0),
       {.device = "/d", .read = true, .failing = true, .why = "its own health check says FAILED"}},
      {"nvme warnings 9 while passing",
       nvme(true, 9, 0),
       {.device = "/d",
        .read = true,
        .failing = true,
        .why = "spare blocks below threshold, read-only"}},
      {"nvme bit 5 has no name", nvme(true, 32, 0), {.device = "/d", .read = true}},
      {"nvme media errors", nvme(true, 0, 2), {.device = "/d", .read = true, .errors = 2}},
      {"nvme failed with warnings",
       nvme(false, 4, 1),
       {.device = "/d",
        .read = true,
        .failing = true,
        .errors = 1,
        .why = "its own health check says FAILED, reliability degraded"}},
      {"ata vendor bytes above the count",
       ata(true, {{5, 65537}, {197, 2}, {9, 7000}}),
       {.device = "/d", .read = true, .errors = 3}},
      {"ata all four counted",
       ata(true, {{5, 1}, {187, 1}, {197, 1}, {198, 1}, {199, 40}}),
       {.device = "/d", .read = true, .errors = 4}},
      {"ata failed",
       ata(false, {}),
       {.device = "/d", .read = true, .failing = true, .why = "its own health check says FAILED"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::parseSMART("/d", c.output), c.want) << c.name;
  }
}

TEST(ParseSMART, NotJSON) {
  // Plain text, JSON cut short, and no text at all each fail to decode. Only the fixed start of
  // the message is compared, since the rest is the decoder's own wording.
  for (const char* output : {"smartctl: command not found", "{\"smart_status\": ", ""}) {
    SMART got = internal::parseSMART("/dev/sda", output);
    EXPECT_FALSE(got.read) << output;
    EXPECT_TRUE(got.why.starts_with("smartctl answered something that is not JSON: ")) << got.why;
  }
  // A report whose verdict is not a bool is no report either.
  SMART got = internal::parseSMART("/dev/sda", R"j({"smart_status": {"passed": "yes"}})j");
  EXPECT_FALSE(got.read);
  EXPECT_TRUE(got.why.starts_with("smartctl answered something that is not JSON: ")) << got.why;
}

TEST(SMARTCheck, Rows) {
  EXPECT_EQ(SMARTCheck({.device = "/dev/vda", .why = "/dev/vda: Unable to detect device type"}),
            (Check{"disk-health", kWarn,
                   "could not read /dev/vda's health report: /dev/vda: Unable to detect device "
                   "type",
                   "nothing to fix; Pelmor cannot warn you before this disk fails"}));
  // Failing outranks the count: the 4 errors are not mentioned in the row.
  EXPECT_EQ(SMARTCheck({.device = "/dev/nvme0",
                        .read = true,
                        .failing = true,
                        .errors = 4,
                        .why = "spare blocks below threshold, read-only"}),
            (Check{"disk-health", kRefuse,
                   "/dev/nvme0 reports it is failing: spare blocks below threshold, read-only",
                   "replace this disk soon -- your data lives on it"}));
  EXPECT_EQ(SMARTCheck({.device = "/dev/sda", .read = true}),
            (Check{"disk-health", kPass, "/dev/sda: no warnings in its health report", ""}));
  // A count below zero is treated like zero.
  EXPECT_EQ(SMARTCheck({.device = "/dev/sda", .read = true, .errors = -1}).status, kPass);
  EXPECT_EQ(SMARTCheck({.device = "/dev/sda", .read = true, .errors = 3}),
            (Check{"disk-health", kWarn, "/dev/sda has recorded 3 bad sectors or media errors",
                   "nothing to do while the count holds; Pelmor alerts if it grows"}));
}

// The five runs cover the combinations of output and exit status, plus a path the fake is given no
// entry for (/dev/sdd). Results are matched by position, which also checks that reading several
// disks keeps the order of paths.
TEST(ReadSMART, JudgesOutputOfFailedRunsAndNamesRunsWithout) {
  testing::FakeHostReader reader;
  reader.smart["/dev/vda"] = {.output = kVirtio,
                              .status = base::Fail(base::Error("exit status 1"))};
  // A nonzero exit does not discard a usable report: the 2 pending sectors are still counted and
  // the error text is dropped.
  reader.smart["/dev/sda"] = {.output = ata(true, {{197, 2}}),
                              .status = base::Fail(base::Error("exit status 64"))};
  reader.smart["/dev/sdb"] = {.status = base::Fail(base::Error("exit status 2"))};
  reader.smart["/dev/sdc"] = {.output = "", .status = {}};
  std::vector<SMART> got = ReadSMART(base::Context::Background(), reader,
                                     {"/dev/vda", "/dev/sda", "/dev/sdb", "/dev/sdd", "/dev/sdc"});
  // The test stops here on a wrong size, as indexing got below could otherwise run past its end.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], (SMART{.device = "/dev/vda", .why = "/dev/vda: Unable to detect device type"}));
  EXPECT_EQ(got[1], (SMART{.device = "/dev/sda", .read = true, .errors = 2}));
  EXPECT_EQ(got[2], (SMART{.device = "/dev/sdb", .why = "smartctl: exit status 2"}));
  EXPECT_EQ(got[3], (SMART{.device = "/dev/sdd",
                           .why = "smartctl: fork/exec /usr/sbin/smartctl: no such file or "
                                  "directory"}));
  // A run that succeeded is judged even without output.
  EXPECT_FALSE(got[4].read);
  EXPECT_TRUE(got[4].why.starts_with("smartctl answered something that is not JSON")) << got[4].why;
}

}  // namespace
}  // namespace pelmor::reportcard
