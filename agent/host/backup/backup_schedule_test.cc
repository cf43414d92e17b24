#include "agent/host/backup/backup_schedule.h"

#include <gtest/gtest.h>

#include "agent/host/backup/backup_cells.h"
#include "agent/host/backup/backup_folder.h"
#include "agent/host/backup/backup_record.h"
#include "agent/host/backup/backup_test_guest.h"
#include "agent/host/backup/backup_test_support.h"
#include "base/mkdir_all.h"
#include "base/tz/layouts.h"
#include "testing/log_capture.h"
#include "testing/probe_notifier.h"

namespace pelmor::host {
namespace {

tz::Location zone(const char* name) {
  base::Result<tz::Location> loc = tz::LoadLocation(name);
  EXPECT_TRUE(loc.has_value()) << name;
  return loc.value_or(tz::UTC());
}

guestagent::BackupReport goodReport() {
  guestagent::BackupReport r;
  r.snapshot = "0123456789abcdef0123";
  r.apps = {"mealie", "mosquitto"};
  r.files = 12;
  r.bytes_added = 2048;
  return r;
}

struct Night : BackupTestConfig {
  Night() : sched(zone("Europe/Berlin"), unsupportedOffsiteProbe(), nullptr) {}

  base::Time at(int y, int mo, int d, int h, int mi, int s = 0) {
    return sched.loc.Date(y, mo, d, h, mi, s);
  }
  void tick(base::Time now, bool serving = true) {
    backup(cfg, ctx, &guest, sched, serving, now, &n, log.log());
  }
  // Starts and collects one run at `now` that ends with `report`.
  void night(base::Time now, guestagent::BackupReport report) {
    tick(now);
    guest.state.report = std::move(report);
    tick(now + std::chrono::seconds(5));
  }
  size_t starts() {
    size_t k = 0;
    for (const std::string& v : guest.Verbs()) k += v == "data.backup";
    return k;
  }

  base::Context ctx = base::Context::Background();
  FakeBackupGuest guest;
  testing::ProbeNotifier n;
  testing::LogCapture log;
  backupScheduler sched;
};

TEST(BackupWindow, TheHouseholdHourIncludingDaylightSavingGaps) {
  struct Case {
    const char* zone;
    int y, mo, d, h, mi, s;
    bool in;
  } cases[] = {
      {"Europe/Berlin", 2026, 12, 20, 1, 59, 59, false},
      {"Europe/Berlin", 2026, 12, 20, 2, 0, 0, true},
      {"Europe/Berlin", 2026, 12, 20, 2, 59, 59, true},
      {"Europe/Berlin", 2026, 12, 20, 3, 0, 0, false},
      // Spring forward at 02:00: the window is the hour after the gap.
      {"Europe/Berlin", 2026, 3, 29, 1, 59, 59, false},
      {"Europe/Berlin", 2026, 3, 29, 3, 0, 0, true},
      {"Europe/Berlin", 2026, 3, 29, 3, 59, 59, true},
      {"Europe/Berlin", 2026, 3, 29, 4, 0, 0, false},
      {"America/New_York", 2026, 3, 8, 3, 0, 0, true},
      {"America/New_York", 2026, 3, 8, 3, 59, 59, true},
      {"America/New_York", 2026, 3, 8, 4, 0, 0, false},
      // The day after a gap is an ordinary date again.
      {"America/New_York", 2026, 3, 9, 3, 0, 0, false},
      {"America/New_York", 2026, 3, 9, 2, 0, 0, true},
  };
  for (const Case& c : cases) {
    const tz::Location loc = zone(c.zone);
    const base::Time t = loc.Date(c.y, c.mo, c.d, c.h, c.mi, c.s);
    EXPECT_EQ(inBackupWindow(loc, t), c.in) << c.zone << " " << c.y << "-" << c.mo << "-" << c.d
                                            << " " << c.h << ":" << c.mi << ":" << c.s;
  }
}

TEST(BackupWindow, TheHostClockZoneDoesNotCount) {
  // 02:00 in Berlin is 01:00 UTC: a UTC reading would say "not yet".
  const tz::Location berlin = zone("Europe/Berlin");
  const base::Time t = berlin.Date(2026, 12, 20, 2, 0, 0);
  EXPECT_TRUE(inBackupWindow(berlin, t));
  EXPECT_FALSE(inBackupWindow(tz::UTC(), t));
}

TEST(SizeWords, Table) {
  struct Case {
    int64_t n;
    const char* words;
  } cases[] = {{-5, "-5 bytes"},
               {0, "0 bytes"},
               {999, "999 bytes"},
               {1023, "1023 bytes"},
               {1024, "1 kB"},
               {2048, "2 kB"},
               {1048575, "1024 kB"},
               {1 << 20, "1 MB"},
               {int64_t{1} << 30, "1.0 GB"},
               {(int64_t{3} << 30) / 2, "1.5 GB"}};
  for (const Case& c : cases) EXPECT_EQ(sizeWords(c.n), c.words) << c.n;
}

TEST(NightlyBackup, AWindowRunStartsRecordsAndSendsTheCardsEnd) {
  Night t;
  t.tick(t.at(2026, 12, 20, 1, 59, 59));
  EXPECT_EQ(t.starts(), 0u);
  t.tmp.WriteFile("state/flock-id", "flock-1");
  t.night(t.at(2026, 12, 20, 2, 0, 0), goodReport());
  ASSERT_EQ(t.starts(), 1u);
  const FakeBackupGuest::Call& call = t.guest.calls.front();
  EXPECT_EQ(call.repository, "http://pelmor:s3cret@10.213.0.1:7791/");
  EXPECT_EQ(call.arg, "flock-1");
  ASSERT_EQ(t.guest.last_host.size(), 1u);
  EXPECT_EQ(t.guest.last_host.begin()->first, "flock-id");

  const backupRecord rec = readBackupRecord(t.cfg);
  ASSERT_EQ(rec.nights.size(), 1u);
  EXPECT_EQ(rec.nights[0].snapshot, "0123456789abcdef0123");
  EXPECT_EQ(rec.nights[0].bytes_added, 2048);
  EXPECT_EQ(rec.nights[0].at.time, t.at(2026, 12, 20, 2, 0, 0));
  EXPECT_EQ(rec.nights[0].at.utc_offset_seconds, 3600);
  auto end = t.cfg.backup->ended.load();
  ASSERT_NE(end, nullptr);
  EXPECT_FALSE(end->failed);
  EXPECT_EQ(end->detail, "backed up mealie, mosquitto: 12 files, 2 kB added (snapshot 01234567)");
  ASSERT_EQ(t.n.Got().size(), 1u);
  EXPECT_EQ(t.n.Got()[0].kind, "resolved");
  EXPECT_EQ(t.n.Got()[0].body, "The backup into " + t.folder() + " finished. (machine n1)");
  // The same date does not run again.
  t.tick(t.at(2026, 12, 20, 2, 30, 0));
  EXPECT_EQ(t.starts(), 1u);
  EXPECT_FALSE(t.sched.isWaiting());
}

TEST(NightlyBackup, OnASpringForwardDateTheRunComesAtThree) {
  Night t;
  t.night(t.at(2026, 3, 29, 3, 0, 0), goodReport());
  ASSERT_EQ(t.starts(), 1u);
  // A restart in that hour: the night counts as tonight's.
  backupScheduler again(t.sched.loc, unsupportedOffsiteProbe(), nullptr);
  backup(t.cfg, t.ctx, &t.guest, again, true, t.at(2026, 3, 29, 3, 30, 0), &t.n, t.log.log());
  EXPECT_EQ(t.starts(), 1u);
}

TEST(NightlyBackup, TheRepeatedHourOfAFallBackDateRunsOnce) {
  Night t;
  // 2026-10-25 in Berlin: 02:00-02:59 CEST, then 02:00-02:59 CET again.
  const base::Time first = base::Time(std::chrono::sys_days{std::chrono::October / 25 / 2026}) +
                           std::chrono::minutes(30);        // 00:30 UTC is 02:30 CEST
  const base::Time second = first + std::chrono::hours(1);  // 02:30 CET
  ASSERT_EQ(t.sched.loc.At(first).hour, 2);
  ASSERT_EQ(t.sched.loc.At(second).hour, 2);
  t.night(first, goodReport());
  t.tick(second);
  EXPECT_EQ(t.starts(), 1u);
  backupScheduler restarted(t.sched.loc, unsupportedOffsiteProbe(), nullptr);
  backup(t.cfg, t.ctx, &t.guest, restarted, true, second, &t.n, t.log.log());
  EXPECT_EQ(t.starts(), 1u);
}

TEST(NightlyBackup, AFailedStartIsRecordedAndNotRetriedFiveSecondsLater) {
  Night t;
  t.guest.start_error = "guestagent: data.backup: busy";
  t.tick(t.at(2026, 12, 20, 2, 0, 0));
  t.tick(t.at(2026, 12, 20, 2, 0, 5));
  EXPECT_EQ(t.starts(), 1u);
  const backupRecord rec = readBackupRecord(t.cfg);
  ASSERT_EQ(rec.nights.size(), 1u);
  EXPECT_EQ(rec.nights[0].error,
            "the backup did not finish: could not start tonight's run: guestagent: data.backup: "
            "busy");
  EXPECT_TRUE(t.cfg.backup->ended.load()->failed);
  EXPECT_TRUE(t.n.Got().empty());  // one failed night raises nothing
}

TEST(NightlyBackup, ARestartAfterTheNightWasRecordedStartsNoSecondRun) {
  Night t;
  t.night(t.at(2026, 12, 20, 2, 5, 0), goodReport());
  backupScheduler restarted(t.sched.loc, unsupportedOffsiteProbe(), nullptr);
  backup(t.cfg, t.ctx, &t.guest, restarted, true, t.at(2026, 12, 20, 2, 30, 0), &t.n, t.log.log());
  EXPECT_EQ(t.starts(), 1u);
  EXPECT_EQ(restarted.done, "2026-12-20");
}

TEST(NightlyBackup, AKickRunsAtOnceAndTheNightStillRuns) {
  Night t;
  t.cfg.backup->kick = true;
  t.night(t.at(2026, 12, 19, 15, 0, 0), goodReport());
  EXPECT_EQ(t.starts(), 1u);
  EXPECT_FALSE(t.cfg.backup->kick);
  EXPECT_TRUE(t.sched.done.empty());
  t.night(t.at(2026, 12, 20, 2, 0, 0), goodReport());
  EXPECT_EQ(t.starts(), 2u);
}

TEST(NightlyBackup, NoSnapshotNoNight) {
  Night t;
  t.night(t.at(2026, 12, 20, 2, 0, 0), guestagent::BackupReport{});
  EXPECT_TRUE(readBackupRecord(t.cfg).nights.empty());
  auto end = t.cfg.backup->ended.load();
  ASSERT_NE(end, nullptr);
  EXPECT_FALSE(end->failed);
  EXPECT_EQ(end->detail, "nothing to back up: no app has a snapshot yet");
  EXPECT_TRUE(t.n.Got().empty());
}

TEST(NightlyBackup, TurnedOffResolvesOnceAndRecordsNothing) {
  Night t;
  t.cfg.backup->live.store("");
  t.tick(t.at(2026, 12, 20, 2, 0, 0));
  t.tick(t.at(2026, 12, 20, 2, 0, 5));
  EXPECT_EQ(t.starts(), 0u);
  ASSERT_EQ(t.n.Got().size(), 1u);
  EXPECT_EQ(t.n.Got()[0].kind, "resolved");
  EXPECT_EQ(t.n.Got()[0].title, "Pelmor: the nightly backup is working again");
  EXPECT_EQ(t.n.Got()[0].body, "The nightly backup is turned off. (machine n1)");
  EXPECT_TRUE(t.cfg.backup->ended.load()->failed);
  EXPECT_EQ(t.cfg.backup->ended.load()->detail, "the nightly backup is turned off");
  EXPECT_TRUE(readBackupRecord(t.cfg).nights.empty());
}

TEST(NightlyBackup, TheSecondFailedNightRaisesAndASuccessResolves) {
  Night t;
  guestagent::BackupReport bad;
  bad.error = "restic: exit status 1";
  t.night(t.at(2026, 12, 18, 2, 0, 0), bad);
  EXPECT_TRUE(t.n.Got().empty());
  t.night(t.at(2026, 12, 19, 2, 0, 0), bad);
  ASSERT_EQ(t.n.Got().size(), 1u);
  const notify::Alert a = t.n.Got()[0];
  EXPECT_EQ(a.kind, "open");
  EXPECT_EQ(a.severity, "warning");
  EXPECT_EQ(a.title, "Pelmor: the nightly backup is not working");
  EXPECT_EQ(a.body,
            "The last 2 backups on machine n1 did not happen: the backup did not finish: restic: "
            "exit status 1. Your apps and their data are fine; the backup copy is what is getting "
            "old.");
  t.tmp.WriteFile("backups/config", std::string(300, 'c'));
  t.night(t.at(2026, 12, 20, 2, 0, 0), goodReport());
  ASSERT_EQ(t.n.Got().size(), 2u);
  EXPECT_EQ(t.n.Got()[1].kind, "resolved");
  const backupRecord rec = readBackupRecord(t.cfg);
  ASSERT_EQ(rec.nights.size(), 3u);
  EXPECT_TRUE(rec.nights[0].error.empty());
  EXPECT_EQ(rec.nights[0].size, 300);
}

TEST(NightlyBackup, AFolderThatWentAwayNamesTheFolder) {
  Night t;
  guestagent::BackupReport bad;
  bad.error = "restic: connection refused";
  const std::string gone = t.tmp.Path("gone");
  t.cfg.backup->live.store(gone);
  t.night(t.at(2026, 12, 20, 2, 0, 0), bad);
  EXPECT_EQ(readBackupRecord(t.cfg).nights.at(0).error,
            "the backup folder " + gone +
                " is not there. If it is on a disk or a network drive, connect it");
}

TEST(NightlyBackup, AWrongKeyNightSaysSo) {
  Night t;
  guestagent::BackupReport bad;
  bad.error = "Fatal: wrong password or no key found";
  bad.wrong_key = true;
  t.night(t.at(2026, 12, 20, 2, 0, 0), bad);
  const dashboard::BackupRun night = readBackupRecord(t.cfg).nights.at(0);
  EXPECT_TRUE(night.wrong_key);
  EXPECT_EQ(night.error, kBackupWrongKey);
}

TEST(NightlyBackup, NotServingKeepsTheKick) {
  Night t;
  t.cfg.backup->kick = true;
  t.tick(t.at(2026, 12, 20, 2, 0, 0), false);
  EXPECT_EQ(t.starts(), 0u);
  EXPECT_TRUE(t.cfg.backup->kick);
  t.cfg.system_host_cidr.clear();
  t.tick(t.at(2026, 12, 20, 2, 0, 5));
  EXPECT_TRUE(t.cfg.backup->kick);
}

TEST(NightlyBackup, ALostRunIsAFailedNight) {
  Night t;
  t.tick(t.at(2026, 12, 20, 2, 0, 0));
  t.guest.state.running = true;
  t.tick(t.at(2026, 12, 20, 2, 0, 5));  // still running: nothing
  EXPECT_TRUE(t.sched.isWaiting());
  t.guest.state.running = false;
  t.tick(t.at(2026, 12, 20, 2, 0, 10));
  EXPECT_FALSE(t.sched.isWaiting());
  EXPECT_EQ(readBackupRecord(t.cfg).nights.at(0).error,
            "the backup did not finish: the run was lost when the guest restarted");
  EXPECT_EQ(t.cfg.backup->ended.load()->detail, "the run was lost when the guest restarted");
}

TEST(NightlyBackup, AnUnansweredResultIsAskedAgain) {
  Night t;
  t.tick(t.at(2026, 12, 20, 2, 0, 0));
  t.guest.result_error = "guestagent: timeout";
  t.tick(t.at(2026, 12, 20, 2, 0, 5));
  EXPECT_TRUE(t.sched.isWaiting());
  t.guest.result_error.reset();
  t.guest.state.report = goodReport();
  t.tick(t.at(2026, 12, 20, 2, 0, 10));
  EXPECT_EQ(readBackupRecord(t.cfg).nights.size(), 1u);
}

TEST(BackupHostFacts, MissingFilesAreLeftOutUnreadableOnesLogged) {
  BackupTestConfig c;
  testing::LogCapture log;
  c.tmp.WriteFile("state/flock-name", "home");
  // A folder cannot be read as a file.
  ASSERT_TRUE(base::MkdirAll(c.tmp.Path("state/nesk.json"), 0700));
  const auto facts = backupHostFacts(c.cfg, log.log());
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts.begin()->first, "flock-name");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(log.Lines()[0].starts_with("backup: leaving out nesk.json: ")) << log.Lines()[0];
}

}  // namespace
}  // namespace pelmor::host
