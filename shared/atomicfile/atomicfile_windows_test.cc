/*
 * Exercises the atomic writer and the Windows file operations on real temporary folders, then
 * reads back contents, names, link targets and access lists. The writer tests go through Write,
 * SyncDir and SyncTree, while the filesystem tests call the platform's implementation directly.
 * Each test owns a fresh folder, so none depends on another's order or leftovers. Listing a folder
 * after a write doubles as the check for stray temporary files, which would show as extra names.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/win32_acl.h"
#include "shared/atomicfile/atomicfile.h"
#include "shared/atomicfile/filesystem.h"
#include "testing/temp_dir.h"

namespace pelmor::atomicfile {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;

// A failed listing is recorded as a test failure and gives back an empty vector, so the caller's
// matcher runs without touching an error as a value.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  auto entries = internal::systemFilesystem().list(folder);
  EXPECT_TRUE(entries) << entries.error().message();
  if (entries) {
    for (const auto& entry : *entries) names.push_back(entry.name);
  }
  return names;
}

TEST(WindowsWriteTest, ReplacesTheFileAndLeavesNoTemporaryFile) {
  pelmor::testing::TempDir dir;
  const std::string path = dir.Path("record.json");
  ASSERT_TRUE(Write(path, "first", 0600, 0700));
  // The first write creates the file; this one finds it there and so exercises the replacing
  // rename.
  ASSERT_TRUE(Write(path, "second", 0600, 0700));
  EXPECT_EQ(dir.ReadFile("record.json"), "second");
  EXPECT_THAT(Names(dir.path()), ElementsAre("record.json"));
}

TEST(WindowsWriteTest, CreatesMissingFoldersOnEitherSeparator) {
  pelmor::testing::TempDir dir;
  ASSERT_TRUE(Write(dir.path() + "\\a\\b/c.txt", "deep", 0600, 0700));
  EXPECT_EQ(dir.ReadFile("a/b/c.txt"), "deep");
  EXPECT_THAT(Names(dir.Path("a/b")), ElementsAre("c.txt"));
}

TEST(WindowsWriteTest, ConcurrentWritersEachLeaveAWholeFile) {
  pelmor::testing::TempDir dir;
  const std::string path = dir.Path("shared");
  std::vector<std::thread> writers;
  // Eight threads make ten writes each, 80 in all on one path. Thread i writes 4096 copies of a
  // single letter, 'a' to 'h', so a mix of two writers would show as unequal bytes.
  for (int i = 0; i < 8; ++i) {
    // `i` is copied because the loop changes it while the threads run; `path` may be borrowed
    // because every thread is joined before it goes away.
    writers.emplace_back([&, i] {
      for (int round = 0; round < 10; ++round) {
        // A replace can meet a reader or another replace and be refused: the file stays whole.
        (void)Write(path, std::string(4096, static_cast<char>('a' + i)), 0600, 0700);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  std::string content = dir.ReadFile("shared");
  // Asserted, not expected, since the next check reads content[0]. It also shows that at least one
  // write got through.
  ASSERT_EQ(content.size(), 4096u);
  EXPECT_EQ(content, std::string(4096, content[0]));
  EXPECT_THAT(Names(dir.path()), ElementsAre("shared"));
}

TEST(WindowsWriteTest, ErrorsAreTheSystemsInGoForm) {
  pelmor::testing::TempDir dir;
  // A plain file stands where the write needs a folder, so making the parents has to fail.
  dir.WriteFile("plain", "");
  base::Status status = Write(dir.Path("plain/sub/x"), "x", 0600, 0700);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(), StartsWith("mkdir " + dir.Path("plain")));
  EXPECT_THAT(status.error().message(), EndsWith(": not a directory"));

  base::Status missing = SyncDir(dir.Path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + dir.Path("missing") + ": no such file or directory");
  // The kind of error must survive along with its text, so that a missing folder can be told from
  // other failures without parsing the message.
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_TRUE(SyncDir(dir.path()));
}

TEST(WindowsSyncTreeTest, FlushesEveryFolderAndFile) {
  pelmor::testing::TempDir dir;
  dir.WriteFile("root/a/one.txt", "1");
  dir.WriteFile("root/two.txt", "2");
  // A flush leaves nothing a test can read back, so the returned status is the evidence.
  EXPECT_TRUE(SyncTree(dir.Path("root")));
  EXPECT_TRUE(SyncTree(dir.Path("missing")).error().IsNotExist());
}

TEST(WindowsFilesystemTest, KindsListingAndRemoval) {
  pelmor::testing::TempDir dir;
  dir.WriteFile("tree/sub/f", "x");
  dir.WriteFile("tree/g", "y");
  internal::Filesystem& fs = internal::systemFilesystem();
  EXPECT_EQ(fs.kindOf(dir.Path("tree"), false).value(), internal::Filesystem::Kind::kDir);
  EXPECT_EQ(fs.kindOf(dir.Path("tree/g"), true).value(), internal::Filesystem::Kind::kFile);
  EXPECT_EQ(fs.kindOf(dir.Path("none"), false).value(), internal::Filesystem::Kind::kMissing);
  // Byte order of the names decides, not folders before files: "g" comes before "sub".
  EXPECT_THAT(Names(dir.Path("tree")), ElementsAre("g", "sub"));
  ASSERT_TRUE(fs.rename(dir.Path("tree/g"), dir.Path("tree/sub/f")));
  EXPECT_EQ(dir.ReadFile("tree/sub/f"), "y");
  EXPECT_TRUE(fs.removeAll(dir.Path("tree")));
  EXPECT_EQ(fs.kindOf(dir.Path("tree"), false).value(), internal::Filesystem::Kind::kMissing);
  // A second removeAll on the same path succeeds, while remove below reports the missing name.
  EXPECT_TRUE(fs.removeAll(dir.Path("tree")));
  base::Status gone = fs.remove(dir.Path("tree"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().IsNotExist());
}

// Symbolic links: Wine 8's CreateSymbolicLinkW answers success without making one (README,
// Windows section).
TEST(WindowsOnlyLinkTest, RelativeFolderLinkIsMadeReadBackAndRemovedAlone) {
  pelmor::testing::TempDir dir;
  // The folder must exist before the link is made: symlink looks the target up to choose between a
  // folder link and a file link.
  dir.WriteFile("releases/1/program", "v1");
  internal::Filesystem& fs = internal::systemFilesystem();
  base::Status made = fs.symlink("releases/1", dir.Path("current"));
  ASSERT_TRUE(made) << made.error().message();
  // The target is stored with backslashes, so it reads back differently from the argument.
  EXPECT_EQ(fs.readlink(dir.Path("current")).value_or(""), "releases\\1");
  EXPECT_EQ(fs.kindOf(dir.Path("current"), false).value(), internal::Filesystem::Kind::kLink);
  EXPECT_EQ(fs.kindOf(dir.Path("current"), true).value(), internal::Filesystem::Kind::kDir);
  EXPECT_EQ(dir.ReadFile("current/program"), "v1");
  // removeAll asks for the kind without following, sees a link and removes that name alone; the
  // program read next must still be there.
  ASSERT_TRUE(fs.removeAll(dir.Path("current")));
  EXPECT_EQ(dir.ReadFile("releases/1/program"), "v1");
}

// A mode carries no rights on Windows: a private file and a private folder that the write makes
// get the protected private lists (Wine keeps none; it answers one made of the Unix mode).
TEST(WindowsOnlyPrivateWriteTest, PrivateFilesAndFoldersReadBackPrivate) {
  pelmor::testing::TempDir dir;
  // 0600 and 0700 have no group or other bits and get the private lists; in 0644 and 0755 those
  // bits are 044 and 055, so they do not.
  ASSERT_TRUE(Write(dir.Path("state\\node-id"), "pelmor-node-0a0b0c\n", 0600, 0700));
  ASSERT_TRUE(Write(dir.Path("shared\\subnets"), "x\n", 0644, 0755));
  EXPECT_EQ(base::win32::PathAcl(dir.Path("state")).value_or(""), base::win32::kPrivateFolderAcl);
  EXPECT_EQ(base::win32::PathAcl(dir.Path("state\\node-id")).value_or(""),
            base::win32::kPrivateFileAcl);
  // The others take their folder's list.
  EXPECT_FALSE(
      base::win32::PathAcl(dir.Path("shared\\subnets")).value_or("D:P").starts_with("D:P"));
}

}  // namespace
}  // namespace pelmor::atomicfile
