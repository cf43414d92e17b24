/*
 * Checks which files in a backup's members archive are listed as apps. A tar written by Python's
 * own tar library is fed to backupApps, so reading is tested against an independent writer;
 * without python3 the test is skipped.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/guestagent/backup/backup_list.h"
#include "base/process.h"
#include "testing/peer.h"
#include "testing/python_tar.h"
#include "testing/temp_dir.h"

namespace pelmor::guestagent::internal {
namespace {

TEST(BackupAppsTest, OnlySidecarsThatDescribeTheirOwnAppCount) {
  if (!base::LookPath("python3")) PELMOR_SKIP_WITHOUT_PEER("python3 is not installed");
  testing::TempDir dir;
  const std::string good =
      R"({"app":"notes","trigger":"start","taken_at":"2026-12-27T01:00:00Z","manifest":"{\"name\":\"notes\"}"})";
  // Zed stands before notes here, so the order expected below proves the sorting. The others drop
  // out: `other.json` describes notes, `empty.json` has an empty manifest, `notes.txt` has the
  // wrong suffix and `bad.json` does not decode.
  std::string tar = testing::PythonTar(
      dir, "PAX",
      {{"members/zed.json",
        R"({"app":"zed","trigger":"start","taken_at":"2026-12-26T01:00:00Z","manifest":"not a manifest"})"},
       {"members/notes.json", good},
       {"members/other.json", good},  // named after another app
       {"members/empty.json", R"({"app":"empty","trigger":"start","manifest":""})"},
       {"members/notes.txt", good},
       {"members/bad.json", "{"}});
  std::vector<dashboard::BackupApp> apps = backupApps(tar);
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].name, "notes");
  EXPECT_EQ(apps[0].version, "");  // the manifest does not validate
  EXPECT_EQ(apps[1].name, "zed");
  EXPECT_EQ(apps[1].version, "");
}

}  // namespace
}  // namespace pelmor::guestagent::internal
