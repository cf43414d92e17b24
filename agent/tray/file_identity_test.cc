/*
 * Checks identityOf and present against real files in a temporary folder: an identity has to
 * survive a rewrite and move along with a renamed file, while missing and empty paths give
 * nothing.
 */
#include "agent/tray/file_identity.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace pelmor::tray {
namespace {

TEST(FileIdentityTest, AFileReplacedByAnotherIsAnotherFile) {
  testing::TempDir dir;
  const std::string exe = dir.Path("pelmor-tray.exe");
  dir.WriteFile("pelmor-tray.exe", "old");
  const std::optional<FileIdentity> started = identityOf(exe);
  ASSERT_TRUE(started);
  EXPECT_EQ(identityOf(exe), started);
  // Writing into it keeps the file.
  dir.WriteFile("pelmor-tray.exe", "old, rewritten");
  EXPECT_EQ(identityOf(exe), started);

  // Written while the old file still exists, so the two cannot share an index. A file made after
  // the removal could be given the freed number, and the comparison would then prove nothing.
  dir.WriteFile("new", "new");
  const std::optional<FileIdentity> next = identityOf(dir.Path("new"));
  ASSERT_TRUE(next);
  std::filesystem::remove(exe);
  std::filesystem::rename(dir.Path("new"), exe);
  EXPECT_NE(identityOf(exe), started);
  EXPECT_EQ(identityOf(exe), next);

  EXPECT_FALSE(identityOf(dir.Path("missing")));
  EXPECT_FALSE(identityOf(""));
}

TEST(FileIdentityTest, PresentNamesWhatIsThere) {
  testing::TempDir dir;
  dir.WriteFile("pelmor-agent.exe.next", "");
  EXPECT_TRUE(present(dir.Path("pelmor-agent.exe.next")));
  EXPECT_FALSE(present(dir.Path("pelmor-agent.exe.prev")));
  EXPECT_FALSE(present(""));
  // A folder of that name counts as well.
  std::filesystem::create_directory(dir.Path("pelmor-agent.exe.prev"));
  EXPECT_TRUE(present(dir.Path("pelmor-agent.exe.prev")));
}

}  // namespace
}  // namespace pelmor::tray
