/*
 * Drives the three backup orders against a fake guest and a temporary folder, and compares the
 * exact answers, what the guest was asked and what was passed on to the app restore. Each test
 * builds its own `Directives`, so no state carries over between tests. Within a test the obstacles
 * pile up without being cleared, so each new answer also shows which check comes first. The
 * waiting runs on a fake clock, except where a second thread plays the backup loop in real time.
 */
#include "agent/host/backup/backup_directives.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/host/backup/backup_cells.h"
#include "agent/host/backup/backup_test_guest.h"
#include "agent/host/backup/backup_test_support.h"
#include "base/json.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace pelmor::host {
namespace {

struct Directives : BackupTestConfig {
  // The least that counts as a repository: a file `config` and a folder `keys`, which the file
  // inside it brings into being.
  void makeRepository() {
    tmp.WriteFile("backups/config", "x");
    tmp.WriteFile("backups/keys/k", "x");
  }
  api::DirectiveOutcome restore(const std::string& payload) {
    return applyBackupRestore(cfg, ctx, &guest, log.log(), {"r1", "backup-restore", payload},
                              [this](const base::Context&, const api::Directive& d) {
                                restored.push_back(d);
                                return api::Done(d.id, "restored " + d.payload);
                              });
  }

  base::Context ctx = base::Context::Background();
  FakeBackupGuest guest;
  testing::LogCapture log;
  std::vector<api::Directive> restored;
};

TEST(BackupList, NoRepositoryYetAnswersAnEmptyListWithoutAskingTheGuest) {
  Directives t;
  api::DirectiveOutcome o = applyBackupList(t.cfg, t.ctx, t.guest, {"l1", "backup-list", ""});
  EXPECT_EQ(o.state, "done");
  EXPECT_EQ(o.detail, "[]");
  EXPECT_TRUE(t.guest.calls.empty());
}

TEST(BackupList, TheGuestsListAsJson) {
  Directives t;
  t.makeRepository();
  dashboard::BackupListing l;
  l.id = "ab12cd34";
  l.own = true;
  t.guest.listings = {l};
  api::DirectiveOutcome o = applyBackupList(t.cfg, t.ctx, t.guest, {"l1", "backup-list", ""});
  EXPECT_EQ(o.state, "done");
  // Compared with the encoder's own output, so the test does not pin down the layout of the JSON.
  EXPECT_EQ(o.detail, base::EncodeJson(t.guest.listings).value());
  EXPECT_EQ(t.guest.calls.at(0).arg, "flock-1");
  t.guest.list_error = "restic: exit status 1";
  EXPECT_EQ(applyBackupList(t.cfg, t.ctx, t.guest, {"l1", "backup-list", ""}).detail,
            "read the backup: restic: exit status 1");
  // An empty text is stored, not a cleared cell: clearing would fall back to `backup_dir` from the
  // configuration. The list error is still set, so this answer also shows that the guest is no
  // longer asked.
  t.cfg.backup->live.store("");
  EXPECT_EQ(applyBackupList(t.cfg, t.ctx, t.guest, {"l1", "backup-list", ""}).detail,
            "the backup is turned off on this machine, so there is no repository to list");
  // With the folder still off, the VM's age is reported first.
  t.guest.supports = false;
  EXPECT_EQ(applyBackupList(t.cfg, t.ctx, t.guest, {"l1", "backup-list", ""}).detail,
            "this VM is too old to list the backup; update the VM first");
}

TEST(BackupRestore, AnAppAloneRestoresTheNewestNightThroughTheRing) {
  Directives t;
  api::DirectiveOutcome o = t.restore(R"({"app":"mealie"})");
  EXPECT_EQ(o.id, "r1");
  EXPECT_EQ(o.detail, "restored backup-2026-12-20");
  ASSERT_EQ(t.guest.calls.size(), 1u);
  // The payload names no night, and the guest still receives an explicit one.
  EXPECT_EQ(t.guest.calls[0].arg, "latest");
  EXPECT_EQ(t.guest.calls[0].app, "mealie");
  ASSERT_EQ(t.restored.size(), 1u);
  EXPECT_EQ(t.restored[0].kind, "app-restore");
  // The second half runs under the id of the first, so the household gets one answer to its one
  // directive.
  EXPECT_EQ(t.restored[0].id, "r1");
  EXPECT_EQ(
      t.log.Lines().at(0),
      "backup restore mealie: night latest is in the ring as backup-2026-12-20; restoring it");
}

// Broken JSON, a missing app, names that are no app's name, and nights with the wrong letters,
// length or signs all get the same answer. They are refused before the guest is called.
TEST(BackupRestore, NamesAndNightsThatAreNotTheGuestsFormNeverReachIt) {
  Directives t;
  const char* refused[] = {
      "{",
      R"({"snapshot":"latest"})",
      R"({"app":"../x"})",
      R"({"app":"Mealie"})",
      R"({"app":"mealie","snapshot":"LATEST"})",
      R"({"app":"mealie","snapshot":"abcdef1"})",
      R"({"app":"mealie","snapshot":"ABCDEF12"})",
      R"({"app":"mealie","snapshot":"../x"})",
      R"({"app":"mealie","snapshot":"--password-file=/etc/shadow"})",
  };
  for (const char* p : refused) {
    api::DirectiveOutcome o = t.restore(p);
    EXPECT_EQ(o.detail, "the payload does not name an app and a night") << p;
  }
  EXPECT_TRUE(t.guest.calls.empty());
  // The shortest and the longest night allowed, 8 and 64 digits, both pass.
  EXPECT_EQ(t.restore(R"({"app":"mealie","snapshot":"abcdef12"})").state, "done");
  EXPECT_EQ(
      t.restore(std::string(R"({"app":"mealie","snapshot":")") + std::string(64, 'f') + R"("})")
          .state,
      "done");
}

TEST(BackupRestore, GuestFailuresChangeNothing) {
  Directives t;
  t.guest.restore_error = "no such night";
  EXPECT_EQ(t.restore(R"({"app":"mealie"})").detail,
            "read mealie's copy from the backup (nothing was changed): no such night");
  // The failed copy kept the app restore from being called at all.
  EXPECT_TRUE(t.restored.empty());
  t.cfg.backup->live.store("");
  EXPECT_EQ(t.restore(R"({"app":"mealie"})").detail,
            "the backup is turned off on this machine, so there is no repository to restore from");
  t.guest.supports = false;
  EXPECT_EQ(t.restore(R"({"app":"mealie"})").detail,
            "this VM is too old to restore from the backup; update the VM first");
}

TEST(BackupNow, StartAnswersAtOnceAndLeavesTheKick) {
  Directives t;
  testing::FakeClock clock;
  api::DirectiveOutcome o = applyBackupNow(t.cfg, t.ctx, {"n1", "backup-now", "start"}, clock);
  EXPECT_EQ(o.detail, "a backup starts now");
  // No loop runs in this test to take the kick back, so it is still set after the answer.
  EXPECT_TRUE(t.cfg.backup->kick);
}

TEST(BackupNow, WithoutAPayloadItAnswersTheFirstEndAfterItWasAsked) {
  Directives t;
  // An end from before the ask is not this run's.
  t.cfg.backup->ended.store({base::OffsetTime{base::RealClock().Now() - std::chrono::hours(1), 0},
                             true, "an old failure"});
  // Plays the backup loop. It stores its end only after seeing the kick, so the start time it
  // writes can't be earlier than the moment of asking. If the kick never came, the stop request
  // from the thread's destructor would end the wait.
  std::jthread loop([&t](std::stop_token stop) {
    while (!stop.stop_requested() && !t.cfg.backup->kick) std::this_thread::yield();
    t.cfg.backup->kick = false;
    t.cfg.backup->ended.store({base::OffsetTime{base::RealClock().Now(), 0}, false,
                               "backed up mealie: 3 files, 2 kB added (snapshot 01234567)"});
  });
  api::DirectiveOutcome o =
      applyBackupNow(t.cfg, t.ctx, {"n1", "backup-now", ""}, base::RealClock());
  EXPECT_EQ(o.state, "done");
  EXPECT_EQ(o.detail, "backed up mealie: 3 files, 2 kB added (snapshot 01234567)");
}

// Nothing ever stores an end here. The fake clock moves on with each one-second sleep, so the 90
// minutes pass without real waiting.
TEST(BackupNow, GivesUpAfterNinetyMinutes) {
  Directives t;
  testing::FakeClock clock;
  const base::Time start = clock.Now();
  api::DirectiveOutcome o = applyBackupNow(t.cfg, t.ctx, {"n1", "backup-now", ""}, clock);
  EXPECT_EQ(o.state, "failed");
  EXPECT_EQ(o.detail,
            "the backup has not ended yet; the Backup page, or `pelmor logs`, says how it ends");
  // Exactly the budget: 5400 steps of one second land on the limit with nothing left over.
  EXPECT_EQ(clock.Now() - start, kBackupNowBudget);
  EXPECT_EQ(clock.Sleeps().front(), std::chrono::seconds(1));
}

TEST(BackupNow, TurnedOffOrWithoutCellsIsRefused) {
  Directives t;
  testing::FakeClock clock;
  t.cfg.backup->live.store("");
  EXPECT_EQ(applyBackupNow(t.cfg, t.ctx, {"n1", "backup-now", ""}, clock).detail,
            "the nightly backup is turned off on this machine; turn it on from the Backup page "
            "first");
  // The refusal comes before the kick is set; otherwise turning the backup on later would find an
  // old request waiting.
  EXPECT_FALSE(t.cfg.backup->kick);
  // A default configuration has no cells, which must be noticed before the folder is looked at.
  Config bare;
  EXPECT_EQ(applyBackupNow(bare, t.ctx, {"n1", "backup-now", ""}, clock).detail,
            "this agent has no backup scheduler");
}

}  // namespace
}  // namespace pelmor::host
