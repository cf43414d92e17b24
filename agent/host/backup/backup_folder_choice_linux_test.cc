// The backup folder's choice on Linux: folders given by Linux paths and owned by a person or by
// root (chown), as the folder's checks test them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "agent/host/backup/backup_cells.h"
#include "agent/host/backup/backup_folder.h"
#include "agent/host/backup/backup_folder_choice.h"
#include "agent/host/backup/backup_record.h"
#include "agent/host/backup/backup_test_guest.h"
#include "agent/host/backup/backup_test_support.h"
#include "base/json.h"
#include "base/rfc3339.h"
#include "testing/log_capture.h"

namespace pelmor::host {
namespace {

constexpr char kKey[] = "correct horse battery staple";

dashboard::BackupListing listing(bool own, const char* at) {
  dashboard::BackupListing l;
  l.id = "0123456789abcdef";
  l.own = own;
  l.at = base::ParseRFC3339WithOffset(at).value();
  return l;
}

struct Choice : BackupTestConfig {
  Choice() {
    other = tmp.Path("other");
    ::mkdir(other.c_str(), 0700);
    EXPECT_EQ(::chown(other.c_str(), kPerson, kPerson), 0);
    EXPECT_TRUE(updateBackupRecord(cfg, [this](backupRecord& r) { r.folder = folder(); }));
  }
  void repositoryIn(const std::string& rel) {
    tmp.WriteFile(rel + "/config", "x");
    tmp.WriteFile(rel + "/keys/k", "x");
  }
  api::DirectiveOutcome ask(const std::string& folder, const std::string& key = "",
                            bool confirm = false) {
    api::BackupFolder b{folder, key, confirm};
    return applyBackupFolder(cfg, ctx, {"f1", "backup-folder", base::EncodeJson(b).value()}, &guest,
                             log.log());
  }
  void expectNoKeyAnywhere(const api::DirectiveOutcome& o) {
    EXPECT_EQ(o.detail.find(kKey), std::string::npos) << o.detail;
    for (const std::string& line : log.Lines()) {
      EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    }
  }

  std::string other;
  base::Context ctx = base::Context::Background();
  FakeBackupGuest guest;
  testing::LogCapture log;
};

TEST(BackupFolderChoice, ALookAtAnEmptyFolderTouchesNothing) {
  Choice t;
  const std::string record = t.tmp.ReadFile("state/backup.json");
  api::DirectiveOutcome o = t.ask(t.other);
  EXPECT_EQ(o.state, "done");
  EXPECT_EQ(o.detail, R"({"folder":")" + t.other + R"(","empty":true})");
  EXPECT_TRUE(t.guest.calls.empty());
  EXPECT_EQ(t.tmp.ReadFile("state/backup.json"), record);
  EXPECT_EQ(backupFolder(t.cfg), t.folder());
}

TEST(BackupFolderChoice, ALookAtOurOwnRepositoryCountsThroughTheCandidatePath) {
  Choice t;
  t.repositoryIn("other");
  t.repositoryIn("backups");
  t.guest.listings = {listing(true, "2026-12-19T02:00:00+01:00"),
                      listing(true, "2026-12-20T02:00:00+01:00"),
                      listing(false, "2026-12-21T02:00:00+01:00")};
  std::string during;
  t.guest.on_list = [&] { during = backupCandidateDir(t.cfg); };
  api::DirectiveOutcome o = t.ask(t.other);
  ASSERT_EQ(o.state, "done") << o.detail;
  dashboard::BackupFolderCheck c = base::DecodeJson<dashboard::BackupFolderCheck>(o.detail).value();
  EXPECT_FALSE(c.empty);
  EXPECT_EQ(c.own, 2);
  EXPECT_EQ(c.earlier, 1);
  ASSERT_TRUE(c.newest.has_value());
  EXPECT_EQ(base::FormatRFC3339Nano(*c.newest), "2026-12-20T02:00:00+01:00");
  EXPECT_EQ(c.previous, t.folder());
  EXPECT_EQ(during, t.other);
  EXPECT_TRUE(backupCandidateDir(t.cfg).empty());
  EXPECT_EQ(t.guest.calls.at(0).repository, "http://pelmor:s3cret@10.213.0.1:7791/candidate/");
}

TEST(BackupFolderChoice, AnotherKeyIsSaidAndConfirmingWithoutItIsRefused) {
  Choice t;
  t.repositoryIn("other");
  t.guest.list_error = "restic snapshots: Fatal: wrong password or no key found";
  api::DirectiveOutcome o = t.ask(t.other);
  ASSERT_EQ(o.state, "done") << o.detail;
  EXPECT_TRUE(base::DecodeJson<dashboard::BackupFolderCheck>(o.detail).value().other_key);
  EXPECT_EQ(t.ask(t.other, "  ", true).detail,
            t.other + " holds backups made with another key: enter that key to continue them here");
  EXPECT_EQ(backupFolder(t.cfg), t.folder());
  t.guest.list_error = "restic snapshots: connection refused";
  EXPECT_EQ(t.ask(t.other).detail, "the backups in " + t.other +
                                       " could not be read: restic snapshots: connection refused");
}

TEST(BackupFolderChoice, AWrongKeyPutsSettingAndRecordBack) {
  Choice t;
  t.repositoryIn("other");
  t.guest.list_error = "Fatal: wrong password or no key found";
  t.guest.adopt_error = std::string("Fatal: wrong password or no key found for ") + kKey;
  const backupRecord before = readBackupRecord(t.cfg);
  api::DirectiveOutcome o = t.ask(t.other, kKey, true);
  EXPECT_EQ(o.state, "failed");
  EXPECT_TRUE(o.detail.starts_with("the folder was not changed: not adopted: ")) << o.detail;
  EXPECT_EQ(backupFolder(t.cfg), t.folder());
  EXPECT_EQ(t.tmp.ReadFile("data/config.env"), "BACKUP_DIR=" + t.folder() + "\n");
  const backupRecord after = readBackupRecord(t.cfg);
  EXPECT_EQ(after.folder, before.folder);
  EXPECT_EQ(after.previous, before.previous);
  EXPECT_FALSE(t.cfg.backup->kick);
  t.expectNoKeyAnywhere(o);
}

TEST(BackupFolderChoice, GoingBackSkipsTheTestsOfTheFolderInUseAMomentAgo) {
  Choice t;
  t.repositoryIn("other");
  t.guest.list_error = "Fatal: wrong password or no key found";
  t.guest.adopt_error = "Fatal: wrong password or no key found";
  // The old folder would fail its tests now (a root-owned folder, a drive just disconnected).
  t.guest.on_adopt = [&] { ASSERT_EQ(::chown(t.folder().c_str(), 0, 0), 0); };
  api::DirectiveOutcome o = t.ask(t.other, kKey, true);
  EXPECT_TRUE(o.detail.starts_with("the folder was not changed: ")) << o.detail;
  EXPECT_EQ(backupFolder(t.cfg), t.folder());
}

TEST(BackupFolderChoice, WhenGoingBackCannotBeWrittenTheAnswerSaysWhereTheBackupGoes) {
  Choice t;
  t.repositoryIn("other");
  t.guest.list_error = "Fatal: wrong password or no key found";
  t.guest.adopt_error = "Fatal: wrong password or no key found";
  const std::string file = DefaultConfigFile(t.cfg.data_folder);
  t.guest.on_adopt = [&] {
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);  // the next write of the setting fails
  };
  api::DirectiveOutcome o = t.ask(t.other, kKey, true);
  EXPECT_EQ(o.detail,
            "the adoption failed (not adopted: Fatal: wrong password or no key found) "
            "and the backup could not be moved back: it now goes into " +
                t.other);
  EXPECT_EQ(backupFolder(t.cfg), t.other);
  EXPECT_EQ(readBackupRecord(t.cfg).folder, t.other);
  ASSERT_FALSE(t.log.Lines().empty());
  EXPECT_TRUE(t.log.Lines().back().starts_with("backup: could not go back to \"" + t.folder() +
                                               "\" after the adoption failed: could not record it"))
      << t.log.Lines().back();
}

TEST(BackupFolderChoice, TheRightKeyContinuesTheRepositoryAndKicksARun) {
  Choice t;
  t.repositoryIn("other");
  t.guest.list_error = "Fatal: wrong password or no key found";
  api::DirectiveOutcome o = t.ask(t.other, std::string(" ") + kKey + "\n", true);
  EXPECT_EQ(o.detail, "backups are now stored in " + t.other + ", continuing the ones there");
  EXPECT_EQ(t.guest.calls.back().arg, kKey);
  EXPECT_TRUE(t.cfg.backup->kick);
  EXPECT_EQ(backupFolder(t.cfg), t.other);
  t.expectNoKeyAnywhere(o);
}

TEST(BackupFolderChoice, AnEmptyFolderIsSwitchedToWithoutAKey) {
  Choice t;
  api::DirectiveOutcome o = t.ask(t.other, "", true);
  EXPECT_EQ(o.detail, "backups are now stored in " + t.other);
  EXPECT_EQ(readBackupRecord(t.cfg).folder, t.other);
}

TEST(BackupFolderChoice, TwoLooksAtOnceTheSecondIsRefused) {
  Choice t;
  t.repositoryIn("other");
  std::promise<void> listing_started, release;
  std::shared_future<void> released = release.get_future().share();
  t.guest.on_list = [&] {
    listing_started.set_value();
    released.wait();
  };
  std::future<api::DirectiveOutcome> first =
      std::async(std::launch::async, [&] { return t.ask(t.other); });
  listing_started.get_future().wait();
  t.guest.on_list = nullptr;
  api::DirectiveOutcome second = applyBackupFolder(
      t.cfg, t.ctx,
      {"f2", "backup-folder", base::EncodeJson(api::BackupFolder{t.other, "", false}).value()},
      &t.guest, t.log.log());
  release.set_value();
  EXPECT_EQ(second.detail, "another folder is being read; try again in a moment");
  EXPECT_EQ(first.get().state, "done");
}

TEST(BackupFolderChoice, RefusalsBeforeAnyLook) {
  Choice t;
  EXPECT_EQ(t.ask(t.folder()).detail, "backups are already stored in " + t.folder());
  EXPECT_EQ(t.ask("").detail, "the payload does not name a folder");
  EXPECT_EQ(t.ask("%DOCUMENTS%/Pelmor").detail,
            "\"%DOCUMENTS%/Pelmor\" is not a full path to a folder (like /home/you/Backups)");
  t.repositoryIn("other");
  t.guest.supports = false;
  EXPECT_EQ(t.ask(t.other).detail,
            "this VM is too old to read a backup folder; update the VM first");
  t.cfg.system_host_cidr.clear();
  t.guest.supports = true;
  EXPECT_EQ(t.ask(t.other).detail, "this machine serves no backup folder to read");
  EXPECT_TRUE(t.guest.calls.empty());
}

}  // namespace
}  // namespace pelmor::host
