/*
 * Runs the gate and the installer's record keeping against a real bridge.json in a temporary
 * folder, with fake power readings, a probe notifier and a captured log around it. Bench joins
 * these, so a test writes a record, sets what the boot record answers, calls Gate and then looks
 * at the alerts, the log lines and the saved record. The free-standing tests call keepBuiltBridge
 * and installOwesRestart directly on a path, and the last one feeds ProcStatPowerReadings small
 * stat files.
 */
#include "agent/host/network/restart_gate.h"

#include <gtest/gtest.h>

#include "agent/host/core/environment.h"
#include "base/rfc3339.h"
#include "testing/host/fake_power_readings.h"
#include "testing/log_capture.h"
#include "testing/probe_notifier.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

base::OffsetTime At(std::string_view text) { return *base::ParseRFC3339WithOffset(text); }

// The fifth key is always empty and rsc4 is empty unless given, which lets a test see whether an
// earlier adapter's keys were cleared or merged.
nic::Offload Offload(std::string guid, std::string keyword, std::string value,
                     std::string rsc4 = "") {
  return nic::Offload{std::move(guid), std::move(keyword), std::move(value), std::move(rsc4), ""};
}

// A data folder, a fake boot record and what the gate raised and logged.
struct Bench {
  Bench() {
    MapEnvironment env;
    cfg_ = ConfigFromEnv(env, DataFolder::Linux(dir_.Path("data")));
  }
  std::string RecordPath() const { return dir_.Path("data/state/bridge.json"); }
  // The record carries adapter keys as well, so a test can check that saving the restart flag
  // leaves them alone. A failed ASSERT leaves only this helper, not the test that called it.
  void WriteRecord(base::OffsetTime built, bool restarted) {
    BridgeRecord r = WithOffload({}, Offload("{G}", "*IPChecksumOffloadIPv4", "3"));
    r.built = built;
    r.restarted = restarted;
    ASSERT_TRUE(WriteBridgeRecord(RecordPath(), r));
  }
  bool Gate() {
    return restartGate(cfg_, base::Context::Background(), power_, &alerts_, log_.log());
  }
  // Needs a readable record on disk, since the result is dereferenced without a check.
  BridgeRecord Record() { return ReadBridgeRecord(RecordPath())->record; }

  testing::TempDir dir_;
  Config cfg_;
  testing::FakePowerReadings power_;
  testing::ProbeNotifier alerts_;
  testing::LogCapture log_;
};

// Bench is a plain struct beside the fixture so that a table-driven test can also build a new one
// for each case.
class RestartGateTest : public ::testing::Test, public Bench {};

TEST_F(RestartGateTest, RefusesWhileNoColdBootThenResolvesOnceAndNeverAsksAgain) {
  // The half second and the +01:00 offset must both survive the gate's rewrite of the record, as
  // the whole value is compared again after the restart.
  const base::OffsetTime built = At("2026-12-26T10:11:12.5+01:00");
  WriteRecord(built, false);

  // Two starts before the restart: both refused, both with the open alert (the store records
  // the open only once).
  EXPECT_TRUE(Gate());
  EXPECT_TRUE(Gate());
  // One question for each refused start, and it carries the build time from the record, not the
  // time of the start.
  ASSERT_EQ(power_.Asked().size(), 2u);
  EXPECT_EQ(power_.Asked()[0], built.time);
  ASSERT_EQ(alerts_.Got().size(), 2u);
  const notify::Alert open = alerts_.Got()[0];
  EXPECT_EQ(open.key, "install-restart");
  EXPECT_EQ(open.kind, "open");
  EXPECT_EQ(open.severity, "critical");
  EXPECT_EQ(open.title, "Pelmor: restart Windows to finish the install");
  EXPECT_EQ(open.body,
            "Windows has not restarted since pelmor was installed: restart it (Restart, not Shut "
            "down) to finish the install.");
  EXPECT_EQ(log_.Lines().at(0),
            "network: refused: Windows has not restarted since pelmor was installed: restart it "
            "(Restart, not Shut down) to finish the install");
  EXPECT_FALSE(Record().restarted);

  // The cold boot: resolved once, the record marked, and later starts ask nothing.
  power_.SetColdBoot(true);
  // Drops the two refusal lines, so the comparison below can demand exactly one line for the start
  // after the restart.
  log_.Clear();
  EXPECT_FALSE(Gate());
  ASSERT_EQ(alerts_.Got().size(), 3u);
  EXPECT_EQ(alerts_.Got()[2].kind, "resolved");
  EXPECT_EQ(alerts_.Got()[2].severity, "");
  EXPECT_EQ(alerts_.Got()[2].title, "Pelmor: the install is finished");
  EXPECT_EQ(alerts_.Got()[2].body, "Windows has restarted since pelmor was installed.");
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"install: Windows has restarted since the "
                                                   "install; the bridge carries the guest"});
  BridgeRecord after = Record();
  EXPECT_TRUE(after.restarted);
  EXPECT_EQ(after.built, built);
  EXPECT_EQ(after.guid, "{G}");

  // The fake now denies any cold boot, which would refuse an owed record. The saved flag ends the
  // gate before it asks, so the counts stay at three questions and three alerts.
  power_.SetColdBoot(false);
  EXPECT_FALSE(Gate());
  EXPECT_EQ(power_.Asked().size(), 3u);
  EXPECT_EQ(alerts_.Got().size(), 3u);
}

TEST_F(RestartGateTest, FailsOpenWithALineAndNoAlert) {
  struct Case {
    std::string name;
    std::function<void(Bench&)> arrange;
    std::string line;  // "" for none
  };
  // The first two are ordinary states and log nothing; the other three are failures and must each
  // leave one line that explains the unconfirmed start.
  const std::vector<Case> cases = {
      {"no record", [](Bench&) {}, ""},
      {"a zero build time (a member swap's record)", [](Bench& t) { t.WriteRecord({}, false); },
       ""},
      {"unparsable", [](Bench& t) { t.dir_.WriteFile("data/state/bridge.json", "{\"built\":"); },
       "install: could not read the bridge record (reading "},
      {"unreadable (a folder in its place)",
       [](Bench& t) { t.dir_.WriteFile("data/state/bridge.json/x", ""); },
       "install: could not read the bridge record ("},
      {"the boot record cannot be read",
       [](Bench& t) {
         // The record must be owed, with a build time and no restart, or the gate would return
         // before it asks for the boot record and the failure would never be reached.
         t.WriteRecord(At("2026-12-26T10:11:12Z"), false);
         t.power_.Fail(base::Error("wevtutil: exit status 5"));
       },
       "install: could not confirm Windows restarted since the install (wevtutil: exit status 5); "
       "starting anyway"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Bench for each case keeps a record or log line of one case out of the next.
    Bench t;
    c.arrange(t);
    EXPECT_FALSE(t.Gate());
    EXPECT_TRUE(t.alerts_.Got().empty());
    std::vector<std::string> lines = t.log_.Lines();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      // Only the beginning is compared, because the rest of a read failure's text comes from the
      // error itself.
      EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
    }
  }
}

TEST_F(RestartGateTest, NoStateFolderGatesNothing) {
  WriteRecord(At("2026-12-26T10:11:12Z"), false);
  // The record just written would refuse the start, so the false result and the unasked power
  // readings show that the empty setting ends the gate first.
  cfg_.assignment_cache.clear();
  EXPECT_FALSE(Gate());
  EXPECT_TRUE(power_.Asked().empty());
}

TEST(KeepBuiltBridgeTest, StartsKeepsAndTakesAnotherAdaptersOffload) {
  testing::TempDir dir;
  const std::string path = dir.Path("state/bridge.json");
  const base::OffsetTime first = At("2026-12-26T10:00:00+01:00");
  const base::OffsetTime later = At("2026-12-27T10:00:00+01:00");
  nic::Offload a = Offload("{A}", "*TCPChecksumOffloadIPv4", "3", "1");

  // A fresh record owes the restart where bridges do, and not where they do not.
  ASSERT_TRUE(keepBuiltBridge(path, a, first, /*owes_restart=*/true));
  BridgeRecord r = ReadBridgeRecord(path)->record;
  EXPECT_EQ(r.built, first);
  EXPECT_FALSE(r.restarted);
  EXPECT_EQ(r.guid, "{A}");
  EXPECT_EQ(r.rsc4, "1");

  // Rebuilt over it: the build time and the flag stay; an empty offload or the same adapter
  // changes nothing; another adapter replaces all five keys.
  ASSERT_TRUE(keepBuiltBridge(path, {}, later, true));
  EXPECT_EQ(ReadBridgeRecord(path)->record, r);
  nic::Offload same = a;
  // Same guid with another value: if the values were taken again, the comparison below would find
  // "0" instead of "3".
  same.value = "0";
  ASSERT_TRUE(keepBuiltBridge(path, same, later, true));
  EXPECT_EQ(ReadBridgeRecord(path)->record, r);
  // This adapter has no rsc4, so the empty rsc4 checked below proves that the old "1" was replaced
  // along with the rest.
  nic::Offload b = Offload("{B}", "*UDPChecksumOffloadIPv6", "2");
  ASSERT_TRUE(keepBuiltBridge(path, b, later, true));
  r = ReadBridgeRecord(path)->record;
  EXPECT_EQ(r.guid, "{B}");
  EXPECT_EQ(r.rsc4, "");
  EXPECT_EQ(r.built, first);

  testing::TempDir linux_dir;
  const std::string linux_path = linux_dir.Path("bridge.json");
  // Leaves owes_restart to its default, so the expected flag follows the platform: false on
  // Windows, true elsewhere.
  ASSERT_TRUE(keepBuiltBridge(linux_path, a, first));
  EXPECT_EQ(ReadBridgeRecord(linux_path)->record.restarted, !kBridgeOwesRestart);

  // A record that cannot be read is not overwritten.
  dir.WriteFile("bad/bridge.json", "not json");
  // Parsing fails before anything is written, and the file must still hold its original text.
  EXPECT_FALSE(keepBuiltBridge(dir.Path("bad/bridge.json"), a, first));
  EXPECT_EQ(dir.ReadFile("bad/bridge.json"), "not json");
}

TEST(InstallOwesRestartTest, OnlyAReadOwedRecordWithoutAColdBoot) {
  testing::TempDir dir;
  const std::string path = dir.Path("bridge.json");
  testing::FakePowerReadings power;
  EXPECT_FALSE(internal::installOwesRestart(path, power));  // no record
  // An empty offload still starts a record: the build time alone is enough to owe a restart.
  ASSERT_TRUE(keepBuiltBridge(path, {}, At("2026-12-26T10:00:00Z"), true));
  EXPECT_TRUE(internal::installOwesRestart(path, power));
  power.SetColdBoot(true);
  EXPECT_FALSE(internal::installOwesRestart(path, power));
  power.Fail(base::Error("wevtutil: exit status 5"));
  EXPECT_FALSE(internal::installOwesRestart(path, power));
  // It marks nothing.
  EXPECT_FALSE(ReadBridgeRecord(path)->record.restarted);
}

TEST(ProcStatPowerReadingsTest, BootTimeAgainstTheQuestion) {
  testing::TempDir dir;
  dir.WriteFile("stat", "cpu  1 2 3\nbtime 1766743872\nprocesses 9\n");
  ProcStatPowerReadings readings(dir.Path("stat"));
  const base::Time boot{std::chrono::seconds(1766743872)};
  EXPECT_EQ(readings.ColdBootSince(boot - std::chrono::hours(1)), true);
  // The boundary counts as restarted: a boot at the very instant asked about gives true, while a
  // question one millisecond later gives false.
  EXPECT_EQ(readings.ColdBootSince(boot), true);
  EXPECT_EQ(readings.ColdBootSince(boot + std::chrono::milliseconds(1)), false);

  dir.WriteFile("nobtime", "cpu  1 2 3\n");
  // These check the result, not the answer inside it: without a btime line or without the file
  // there must be an error, which the gate treats differently from "no cold boot".
  EXPECT_FALSE(ProcStatPowerReadings(dir.Path("nobtime")).ColdBootSince(boot));
  EXPECT_FALSE(ProcStatPowerReadings(dir.Path("missing")).ColdBootSince(boot));

  // This machine's own: it booted before now and after the epoch.
  ProcStatPowerReadings real;
  // The zero time is the epoch, so any real boot comes after it; asked about the present moment,
  // the same boot lies in the past and the answer is false.
  EXPECT_EQ(real.ColdBootSince(base::Time{}), true);
  EXPECT_EQ(real.ColdBootSince(
                std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now())),
            false);
}

}  // namespace
}  // namespace pelmor::host
