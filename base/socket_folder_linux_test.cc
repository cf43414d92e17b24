/*
 * Runs the folder functions on real folders in a temporary directory and reads the modes back from
 * disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/socket_folder.h"
#include "testing/file_mode.h"
#include "testing/temp_dir.h"

namespace pelmor::base {
namespace {

using testing::ModeOf;

TEST(SocketFolderTest, MadeFoldersGetTheModeWhateverTheUmaskExistingOnesKeepTheirs) {
  testing::TempDir dir;
  // Under umask 077 a bare mkdir with 0711 would leave 0700, so finding 0711 proves the later
  // chmod. The lambda keeps the mask to this one call.
  Result<bool> made = [&] {
    testing::ScopedUmask mask(077);
    return MakeFolder(dir.Path("run/admin"), kFolderPassable);
  }();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(*made);
  EXPECT_EQ(ModeOf(dir.Path("run")), 0711u);
  EXPECT_EQ(ModeOf(dir.Path("run/admin")), 0711u);

  // 0755 differs from both the mode first given and the one asked for next, so a change by either
  // would show.
  ASSERT_EQ(::chmod(dir.Path("run/admin").c_str(), 0755), 0);
  made = MakeFolder(dir.Path("run/admin"), kFolderPrivate);
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made);
  EXPECT_EQ(ModeOf(dir.Path("run/admin")), 0755u);

  // The parent is a plain file, so mkdir must fail.
  dir.WriteFile("file", "x");
  EXPECT_FALSE(MakeFolder(dir.Path("file/sub"), kFolderPrivate));
}

TEST(SocketFolderTest, OnlyAFolderOfOursThatOthersCannotWriteMayBeNarrowed) {
  testing::TempDir dir;
  struct Case {
    mode_t mode;
    bool own;
    mode_t narrowed;
  };
  // 01700 gives others no rights at all, yet its sticky bit alone makes it not own.
  for (const Case& c : {Case{0700, true, 0700}, Case{0711, true, 0711}, Case{0755, true, 0711},
                        Case{0775, true, 0711}, Case{0757, false, 0757}, Case{01777, false, 01777},
                        Case{01700, false, 01700}}) {
    SCOPED_TRACE(c.mode);
    std::string folder = dir.Path(std::to_string(c.mode));
    ASSERT_TRUE(MakeFolder(folder, kFolderPrivate));
    // Sets the mode directly, as the umask does not touch chmod.
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    Result<FolderInfo> info = InspectFolder(folder);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mode, c.mode);
    EXPECT_EQ(info->owner, ::geteuid());
    EXPECT_EQ(info->own, c.own);
    // Success is expected even for folders it must leave unchanged.
    ASSERT_TRUE(NarrowFolder(folder, *info));
    EXPECT_EQ(ModeOf(folder), c.narrowed);
  }
  // A link to a folder is not the folder.
  ASSERT_EQ(::symlink(dir.Path("700").c_str(), dir.Path("link").c_str()), 0);
  EXPECT_FALSE(InspectFolder(dir.Path("link"))->own);
  EXPECT_TRUE(InspectFolder(dir.Path("none")).error().IsNotExist());
}

}  // namespace
}  // namespace pelmor::base
