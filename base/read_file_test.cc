/*
 * Checks ReadFile against real files in a temporary folder: whole content, error texts and the
 * size limit.
 */
#include "base/read_file.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace pelmor::base {
namespace {

TEST(ReadFileTest, ReadsTheWholeFile) {
  testing::TempDir dir;
  // 204807 bytes, more than three 64 KiB buffers, so the content has to be joined from several
  // reads.
  std::string big(200 * 1024 + 7, 'x');
  // A NUL inside shows that bytes are appended by count, not as a C string.
  big[100'000] = '\0';
  dir.WriteFile("big", big);
  auto got = ReadFile(dir.Path("big"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, big);
  dir.WriteFile("empty", "");
  EXPECT_EQ(*ReadFile(dir.Path("empty")), "");
}

TEST(ReadFileTest, ErrorsAsGo) {
  testing::TempDir dir;
  auto missing = ReadFile(dir.Path("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_EQ(missing.error().message(), "open " + dir.Path("none") + ": no such file or directory");
  // The expected message names the read, not the open, since a folder fails only there on Linux.
  auto folder = ReadFile(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read " + dir.path() + ": is a directory");
}

TEST(ReadFileTest, LimitRefusesALongerFile) {
  testing::TempDir dir;
  dir.WriteFile("f", std::string(10, 'a'));
  // The limit is inclusive: ten bytes pass a limit of 10 and fail one of 9.
  EXPECT_TRUE(ReadFile(dir.Path("f"), 10));
  auto over = ReadFile(dir.Path("f"), 9);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(kErrFileTooLarge));
  // A device that never ends stops at the limit.
  auto zero = ReadFile("/dev/zero", 1 << 20);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().Is(kErrFileTooLarge));
}

}  // namespace
}  // namespace pelmor::base
