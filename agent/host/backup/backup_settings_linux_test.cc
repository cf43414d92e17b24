// The backup settings' Linux cases: folders given by Linux paths, owned by a person or by root
// (chown), as the folder's checks test them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "agent/host/backup/backup_cells.h"
#include "agent/host/backup/backup_folder.h"
#include "agent/host/backup/backup_record.h"
#include "agent/host/backup/backup_settings.h"
#include "agent/host/backup/backup_settings_test_fixture.h"
#include "agent/platform/account_info.h"
#include "base/json.h"
#include "testing/log_capture.h"

namespace pelmor::host {
namespace {

std::string person(const testing::TempDir& tmp, const std::string& rel) {
  const std::string p = tmp.Path(rel);
  ::mkdir(p.c_str(), 0700);
  EXPECT_EQ(::chown(p.c_str(), kPerson, kPerson), 0);
  return p;
}

TEST(CheckBackupFolder, TheTestsInTheirOrder) {
  testing::TempDir tmp;
  tmp.WriteFile("afile", "x");
  tmp.WriteFile("busy/photo.jpg", "x");
  tmp.WriteFile("hidden/.DS_Store", "x");
  tmp.WriteFile("repo/config", "x");
  tmp.WriteFile("repo/keys/k", "x");
  const std::string root_owned = tmp.Path("mine");
  ::mkdir(root_owned.c_str(), 0700);
  for (const char* p : {"busy", "hidden", "repo"})
    ASSERT_EQ(::chown(tmp.Path(p).c_str(), kPerson, kPerson), 0);
  struct Case {
    std::string folder;
    std::string error;  // "" when accepted
  } cases[] = {
      {"Backups", "\"Backups\" is not a full path to a folder (like /home/you/Backups)"},
      {tmp.Path("busy") + "/",
       "\"" + tmp.Path("busy") + "/\" is not a full path to a folder (like /home/you/Backups)"},
      {tmp.Path("busy/../repo"), "\"" + tmp.Path("busy/../repo") +
                                     "\" is not a full path to a folder (like /home/you/Backups)"},
      {"%DOCUMENTS%/Pelmor",
       "\"%DOCUMENTS%/Pelmor\" is not a full path to a folder (like /home/you/Backups)"},
      {tmp.Path("missing"), "there is no folder at " + tmp.Path("missing") + ": create it first"},
      {tmp.Path("afile"), tmp.Path("afile") + " is not a folder"},
      {root_owned,
       root_owned + " belongs to root: choose a folder a person owns, like one in their home"},
      {tmp.Path("busy"),
       tmp.Path("busy") +
           " already holds other files: choose an empty folder, or one that holds these backups"},
      {tmp.Path("hidden"), ""},
      {tmp.Path("repo"), ""},
  };
  for (const Case& c : cases) {
    base::Status s = checkBackupFolder(c.folder);
    EXPECT_EQ(s ? std::string() : s.error().message(), c.error) << c.folder;
  }
  // The probe leaves nothing behind.
  EXPECT_EQ(tmp.ReadFile("hidden/.DS_Store"), "x");
  // Chowned to a person, the same folder is accepted.
  ASSERT_EQ(::chown(root_owned.c_str(), kPerson, kPerson), 0);
  EXPECT_TRUE(checkBackupFolder(root_owned).has_value());
}

TEST(BackupSettings, TheFolderInUseChangesNothing) {
  Settings t;
  auto [o, ours] = t.set("backup-dir", t.folder());
  EXPECT_EQ(o.state, "done");
  EXPECT_EQ(o.detail, "the backup is already on, into " + t.folder() + "; nothing changed");
  EXPECT_EQ(::access(t.configFile().c_str(), F_OK), -1);
}

TEST(BackupSettings, MovingRemembersThePreviousRepositoryAndTurningOffKeepsTheFolder) {
  Settings t;
  t.tmp.WriteFile("backups/config", "x");
  t.tmp.WriteFile("backups/keys/k", "x");
  const std::string next = person(t.tmp, "next");
  auto [moved, ours] = t.set("backup-dir", next);
  EXPECT_EQ(moved.detail, "the nightly backup is now on, into " + next);
  EXPECT_EQ(backupFolder(t.cfg), next);
  backupRecord r = readBackupRecord(t.cfg);
  EXPECT_EQ(r.folder, next);
  EXPECT_EQ(r.previous, t.folder());
  EXPECT_EQ(t.tmp.ReadFile("data/config.env"), "BACKUP_DIR=" + next + "\n");
  EXPECT_EQ(t.log.Lines().back(), "backup: on, into " + t.folder() + " -> on, into " + next +
                                      ", recorded in " + t.configFile());

  auto [off, ours2] = t.set("backup-dir", "");
  EXPECT_EQ(off.detail, "the nightly backup is now off");
  EXPECT_EQ(t.tmp.ReadFile("data/config.env"), "BACKUP_DIR=\n");
  EXPECT_EQ(readBackupRecord(t.cfg).folder, next);
  EXPECT_TRUE(backupFolder(t.cfg).empty());
}

TEST(BackupSettings, TheResolvedFormOfARememberedDocumentsSettingStoresTheSymbol) {
  Settings t;
  const std::string docs = person(t.tmp, "Documents");
  t.cfg.backup->docs.store(docs);
  ASSERT_TRUE(updateBackupRecord(t.cfg, [](backupRecord& r) {
                r.folder = "%DOCUMENTS%/Pelmor";
              }).has_value());
  t.cfg.backup->live.store("");
  person(t.tmp, "Documents/Pelmor");
  auto [o, ours] = t.set("backup-dir", docs + "/Pelmor");
  EXPECT_EQ(o.state, "done") << o.detail;
  EXPECT_EQ(t.cfg.backup->live.text(), "%DOCUMENTS%/Pelmor");
  EXPECT_EQ(t.tmp.ReadFile("data/config.env"), "BACKUP_DIR=%DOCUMENTS%/Pelmor\n");
}

TEST(BackupSettings, TheFoldersOfTheRecordAndInUseAreTestedLikeAnyOther) {
  // What the record or the setting names may have changed since it was accepted; a guest naming
  // it again must not get a folder served that no longer passes.
  struct Case {
    std::string name;
    bool in_use;  // else only remembered in the record, the backup off
    std::function<void(const std::string&)> spoil;
    std::string error;
  };
  const Case cases[] = {
      {"root", false, [](const std::string& p) { ASSERT_EQ(::chown(p.c_str(), 0, 0), 0); },
       " belongs to root: choose a folder a person owns, like one in their home"},
      {"busy", false, [](const std::string& p) { std::ofstream(p + "/photo.jpg") << "x"; },
       " already holds other files: choose an empty folder, or one that holds these backups"},
      {"root", true, [](const std::string& p) { ASSERT_EQ(::chown(p.c_str(), 0, 0), 0); },
       " belongs to root: choose a folder a person owns, like one in their home"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.in_use ? " in use" : " remembered"));
    Settings t;
    const std::string folder = person(t.tmp, c.name);
    ASSERT_TRUE(updateBackupRecord(t.cfg, [&](backupRecord& r) { r.folder = folder; }));
    t.cfg.backup->live.store(c.in_use ? folder : "");
    c.spoil(folder);
    auto [o, ours] = t.set("backup-dir", folder);
    EXPECT_EQ(o.state, "failed");
    EXPECT_EQ(o.detail, folder + c.error);
    EXPECT_EQ(t.cfg.backup->live.text(), c.in_use ? folder : "");
    EXPECT_EQ(::access(t.configFile().c_str(), F_OK), -1);
  }
}

TEST(BackupSettings, TheDefaultFolderIsMadeWithoutTheTests) {
  Settings t;
  t.cfg.backup->live.store("");
  const std::string def = DefaultBackupDir(t.cfg.data_folder);
  auto [o, ours] = t.set("backup-dir", def);
  EXPECT_EQ(o.detail, "the nightly backup is now on, into " + def);
  struct stat st {};
  ASSERT_EQ(::stat(def.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(BackupSettings, ALineFeedNeverReachesTheConfigFile) {
  Settings t;
  const std::string sly = person(t.tmp, "a\nNET_MODE=bridge");
  auto [o, ours] = t.set("backup-dir", sly);
  EXPECT_EQ(o.state, "failed");
  EXPECT_TRUE(o.detail.starts_with("could not record it in " + t.configFile() + ": ")) << o.detail;
  EXPECT_EQ(::access(t.configFile().c_str(), F_OK), -1);
  EXPECT_EQ(backupFolder(t.cfg), t.folder());
}

class MovingDocuments final : public platform::AccountInfo {
 public:
  std::string InstallUser() override { return "1000"; }
  base::Result<std::string> Documents(std::string_view) override {
    if (folder.empty()) return base::Fail(base::Error("not logged on"));
    return folder;
  }
  std::string folder;
};

TEST(BackupSettings, TheDocumentsFolderIsFollowedAndTheBackupMovesWithIt) {
  Settings t;
  t.cfg.install_user = "1000";
  t.cfg.backup->live.store("%DOCUMENTS%/Pelmor");
  MovingDocuments docs;
  refreshDocuments(t.cfg, docs, t.log.log());  // logged off: nothing known
  EXPECT_EQ(backupFolder(t.cfg), "%DOCUMENTS%/Pelmor");
  docs.folder = "/home/ann/Documents";
  refreshDocuments(t.cfg, docs, t.log.log());
  EXPECT_EQ(backupFolder(t.cfg), "/home/ann/Documents/Pelmor");
  EXPECT_TRUE(t.log.Lines().empty());  // the first reading is no move
  docs.folder = "/data/ann/Docs";
  refreshDocuments(t.cfg, docs, t.log.log());
  EXPECT_EQ(backupFolder(t.cfg), "/data/ann/Docs/Pelmor");
  EXPECT_EQ(readBackupRecord(t.cfg).documents, "/data/ann/Docs");
  ASSERT_EQ(t.log.Lines().size(), 1u);
  EXPECT_EQ(t.log.Lines()[0],
            "backup: Documents moved from /home/ann/Documents to /data/ann/Docs; the backup "
            "folder follows it");
}

}  // namespace
}  // namespace pelmor::host
