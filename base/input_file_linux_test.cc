/*
 * Covers what depends on Linux: symbolic links, made with symlink, and exact permission bits, set
 * with chmod.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/input_file.h"
#include "testing/temp_dir.h"

namespace pelmor::base {
namespace {

TEST(InputFileLinuxTest, NoFollowRefusesALinkAndLstatSeesIt) {
  testing::TempDir dir;
  dir.WriteFile("target", "x");
  // The target is relative, so it is resolved from the link's own folder.
  ASSERT_EQ(::symlink("target", dir.Path("link").c_str()), 0);
  Result<InputFile> file = InputFile::Open(dir.Path("link"), InputFile::Follow::kNo);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(),
            "open " + dir.Path("link") + ": too many levels of symbolic links");
  // The same link opens by default, so the refusal above comes from Follow::kNo.
  EXPECT_TRUE(InputFile::Open(dir.Path("link")));
  Result<FileStat> st = Lstat(dir.Path("link"));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->kind, FileStat::Kind::kLink);
  st = Stat(dir.Path("link"));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->kind, FileStat::Kind::kFile);
}

TEST(InputFileLinuxTest, ModeIsThePermissionBits) {
  testing::TempDir dir;
  dir.WriteFile("f", "x");
  // chmod is not subject to the umask, so the mode is exactly 0751.
  ASSERT_EQ(::chmod(dir.Path("f").c_str(), 0751), 0);
  Result<FileStat> st = Stat(dir.Path("f"));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->mode, 0751u);
}

}  // namespace
}  // namespace pelmor::base
