#include "agent/host/backup/backup_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/host/backup/backup_cells.h"
#include "agent/host/backup/backup_settings_test_fixture.h"

namespace pelmor::host {
namespace {

TEST(BackupSettings, OtherKeysAndBadPayloadsAreNotOurs) {
  Settings t;
  EXPECT_FALSE(t.set("vip", "10.0.0.5/24").second);
  EXPECT_FALSE(
      applyBackupSetting(t.cfg, t.ctx, {"d1", "config-set", "{"}, &t.guest, t.log.log()).second);
  Config bare;
  auto [o, ours] =
      applyBackupSetting(bare, t.ctx, setting("backup-dir", "/x"), &t.guest, t.log.log());
  EXPECT_TRUE(ours);
  EXPECT_EQ(o.detail, "this machine keeps no backup settings");
}

TEST(BackupSettings, KeySavedTakesExactlyYes) {
  Settings t;
  for (const char* v : {"Yes", "yes ", "true", ""}) {
    EXPECT_EQ(t.set("backup-key-saved", v).first.detail, "backup-key-saved takes \"yes\"") << v;
  }
  EXPECT_TRUE(t.guest.calls.empty());
  auto [o, ours] = t.set("backup-key-saved", "yes");
  EXPECT_EQ(o.detail, "noted: the recovery key is saved");
  EXPECT_EQ(t.guest.Verbs(), std::vector<std::string>{"data.backup.key"});
  EXPECT_EQ(
      applyBackupSetting(t.cfg, t.ctx, setting("backup-key-saved", "yes"), nullptr, t.log.log())
          .first.detail,
      "no VM on this machine to record it on");
}

TEST(BackupSettings, AdoptionNeedsARepositoryKicksARunAndNeverRepeatsTheKey) {
  Settings t;
  auto [none, o1] = t.set("backup-adopt", "old key words");
  EXPECT_EQ(none.detail, t.folder() + " holds no backup to adopt");
  t.tmp.WriteFile("backups/config", "x");
  t.tmp.WriteFile("backups/keys/k", "x");
  t.guest.adopt_error = "restic key add: Fatal: wrong password or no key found (old key words)";
  auto [wrong, o2] = t.set("backup-adopt", "old key words");
  EXPECT_EQ(wrong.state, "failed");
  EXPECT_EQ(wrong.detail.find("old key words"), std::string::npos) << wrong.detail;
  EXPECT_TRUE(wrong.detail.starts_with("not adopted: restic key add: ")) << wrong.detail;
  EXPECT_FALSE(t.cfg.backup->kick);
  t.guest.adopt_error.reset();
  auto [done, o3] = t.set("backup-adopt", "old key words");
  EXPECT_EQ(done.detail, "the backup in " + t.folder() +
                             " is now this household's; tonight's copy is being made now");
  EXPECT_TRUE(t.cfg.backup->kick);
  EXPECT_EQ(t.guest.calls.back().repository, "http://pelmor:s3cret@10.213.0.1:7791/");
  for (const std::string& line : t.log.Lines()) {
    EXPECT_EQ(line.find("old key words"), std::string::npos) << line;
  }
  t.guest.supports = false;
  EXPECT_EQ(t.set("backup-adopt", "k").first.detail,
            "this VM cannot adopt a backup; update the VM first");
}

}  // namespace
}  // namespace pelmor::host
