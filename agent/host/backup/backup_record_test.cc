/*
 * Checks the record file's exact text and modes, its behaviour when damaged, absent or written
 * from two threads, and the card built from it. BackupTestConfig supplies a configuration over a
 * temporary folder whose live cells the tests set directly, and FakeBackupGuest collects the cards
 * it accepts. The tests compare whole JSON strings, so a renamed key or a changed rule for empty
 * fields shows up here.
 */
#include "agent/host/backup/backup_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agent/host/backup/backup_cells.h"
#include "agent/host/backup/backup_test_guest.h"
#include "agent/host/backup/backup_test_support.h"
#include "base/rfc3339.h"
#include "testing/file_mode.h"
#include "testing/log_capture.h"

namespace pelmor::host {
namespace {

dashboard::BackupRun nightAt(const char* rfc3339, std::string snapshot = "") {
  dashboard::BackupRun n;
  n.at = base::ParseRFC3339WithOffset(rfc3339).value();
  n.snapshot = std::move(snapshot);
  return n;
}

TEST(BackupRecord, TheFileIsCompactWithEmptyKeysLeftOut) {
  BackupTestConfig c;
  // Removed so that the write has to create the folder, whose mode is checked below.
  std::filesystem::remove(c.tmp.Path("state"));
  ASSERT_TRUE(updateBackupRecord(c.cfg, [](backupRecord& r) {
                r.folder = "%DOCUMENTS%/Pelmor";
                r.nights.push_back(nightAt("2026-12-20T02:00:00.5+01:00", "ab12"));
              }).has_value());
  // The half second and the offset of the start survive the round trip. bytesAdded is written even
  // when it is 0, while the unset previous and documents leave no key.
  EXPECT_EQ(c.tmp.ReadFile("state/backup.json"),
            R"({"folder":"%DOCUMENTS%/Pelmor","nights":[{"at":"2026-12-20T02:00:00.5+01:00",)"
            R"("snapshot":"ab12","bytesAdded":0}]})");
#ifndef _WIN32  // a Windows file has a protected access list, not mode bits
  EXPECT_EQ(testing::ModeOf(c.tmp.Path("state/backup.json")), 0600u);
  EXPECT_EQ(testing::ModeOf(c.tmp.Path("state")), 0700u);
#endif
  // A list that was filled and then emptied drops its key again and is not written as [].
  ASSERT_TRUE(updateBackupRecord(c.cfg, [](backupRecord& r) { r.nights.clear(); }).has_value());
  EXPECT_EQ(c.tmp.ReadFile("state/backup.json"), R"({"folder":"%DOCUMENTS%/Pelmor"})");
}

// Only the night's date is bad, yet the valid folder "/x" reads as empty too.
TEST(BackupRecord, ADamagedFileReadsEmptyAndIsReplacedWhole) {
  BackupTestConfig c;
  c.tmp.WriteFile("state/backup.json", R"({"folder":"/x","nights":[{"at":"yesterday"}]})");
  EXPECT_TRUE(readBackupRecord(c.cfg).folder.empty());
  ASSERT_TRUE(updateBackupRecord(c.cfg, [](backupRecord& r) { r.previous = "/old"; }).has_value());
  // The update started from an empty record, so nothing of the damaged text is carried over.
  EXPECT_EQ(c.tmp.ReadFile("state/backup.json"), R"({"previous":"/old"})");
}

// A default Config has no assignment cache set and therefore no state folder. Updating reports
// that as an error, while reading just gives an empty record.
TEST(BackupRecord, WithoutAStateFolderNothingIsWritten) {
  Config cfg;
  base::Status s = updateBackupRecord(cfg, [](backupRecord&) {});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "no state directory");
  EXPECT_TRUE(readBackupRecord(cfg).nights.empty());
}

TEST(BackupRecord, TheLoopAndAnActWritingAtOnceLoseNothing) {
  BackupTestConfig c;
  constexpr int kEach = 60;
  auto writer = [&c](char mark, bool docs) {
    for (int i = 0; i < kEach; ++i) {
      // Each thread appends to a field of its own, so an update lost between reading and writing
      // shows as a string shorter than 60. The conditional picks the field itself and not a copy,
      // which is what lets push_back change the record.
      ASSERT_TRUE(updateBackupRecord(c.cfg, [&](backupRecord& r) {
                    (docs ? r.documents : r.previous).push_back(mark);
                  }).has_value());
    }
  };
  std::jthread loop(writer, 'l', false);
  std::jthread act(writer, 'a', true);
  // Both writers have to be finished before the record is read for the final count.
  loop.join();
  act.join();
  const backupRecord r = readBackupRecord(c.cfg);
  EXPECT_EQ(r.previous, std::string(kEach, 'l'));
  EXPECT_EQ(r.documents, std::string(kEach, 'a'));
}

// An empty live folder means the backup is off, and without a record there is no earlier setting
// to resolve.
TEST(BackupView, NoRecordShowsTheDefaultFolderWhileOff) {
  BackupTestConfig c;
  c.cfg.backup->live.store("");
  const dashboard::Backup v = backupView(c.cfg);
  EXPECT_FALSE(v.on);
  EXPECT_EQ(v.folder, DefaultBackupDir(c.cfg.data_folder));
}

// The record holds the raw setting and the cell holds the Documents folder; the card must show the
// two combined. The previous folder is already resolved and passes through unchanged.
TEST(BackupView, ARememberedDocumentsFolderResolvesWhileOff) {
  BackupTestConfig c;
  c.cfg.backup->live.store("");
  c.cfg.backup->docs.store("/home/ann/Documents");
  ASSERT_TRUE(updateBackupRecord(c.cfg, [](backupRecord& r) {
                r.folder = "%DOCUMENTS%/Pelmor";
                r.previous = "/mnt/old";
              }).has_value());
  const dashboard::Backup v = backupView(c.cfg);
  EXPECT_FALSE(v.on);
  EXPECT_EQ(v.folder, "/home/ann/Documents/Pelmor");
  EXPECT_EQ(v.previous, "/mnt/old");
}

// The same `last` goes through the first four pushes, which makes them one pass of the loop.
TEST(BackupView, UnchangedIsNotSentAFailedSendIsRepeatedANewPassSends) {
  BackupTestConfig c;
  FakeBackupGuest guest;
  testing::LogCapture log;
  const base::Context ctx = base::Context::Background();
  std::string last;
  backupScheduleView sched{.offsite_in = "", .offsite_synced = false, .running = {}};
  pushBackupView(c.cfg, ctx, &guest, &sched, last, log.log());
  // Nothing changed since the first push, so this one must not reach the guest.
  pushBackupView(c.cfg, ctx, &guest, &sched, last, log.log());
  ASSERT_EQ(guest.cards.size(), 1u);
  EXPECT_TRUE(guest.cards[0].on);
  EXPECT_EQ(guest.cards[0].folder, c.folder());
  EXPECT_FALSE(guest.cards[0].running.has_value());

  // Changes the card, so that the next push has something to send and meets the guest's error.
  c.cfg.backup->ended.store({base::OffsetTime{base::Time{}, 0}, true, "the nightly backup is off"});
  guest.view_error = "guestagent: dashboard.backup: disk full";
  pushBackupView(c.cfg, ctx, &guest, &sched, last, log.log());
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0], "backup: dashboard copy: guestagent: dashboard.backup: disk full");
  guest.view_error.reset();
  // The card is the same as in the failed push. It is sent now only because the failure left
  // `last` at the older text.
  pushBackupView(c.cfg, ctx, &guest, &sched, last, log.log());
  ASSERT_EQ(guest.cards.size(), 2u);
  ASSERT_TRUE(guest.cards[1].ended.has_value());
  EXPECT_EQ(guest.cards[1].ended->detail, "the nightly backup is off");

  std::string fresh;  // the next pass of the loop starts empty and sends once
  pushBackupView(c.cfg, ctx, &guest, &sched, fresh, log.log());
  EXPECT_EQ(guest.cards.size(), 3u);
}

}  // namespace
}  // namespace pelmor::host
