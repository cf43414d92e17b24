#include <gtest/gtest.h>

#include "base/read_file.h"
#include "testing/temp_dir.h"

namespace pelmor::base {
namespace {

TEST(ReadFileTest, ReadsTheWholeFile) {
  testing::TempDir dir;
  std::string big(200 * 1024 + 7, 'x');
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
  auto folder = ReadFile(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read " + dir.path() + ": is a directory");
}

TEST(ReadFileTest, LimitRefusesALongerFile) {
  testing::TempDir dir;
  dir.WriteFile("f", std::string(10, 'a'));
  EXPECT_TRUE(ReadFile(dir.Path("f"), 10));
  auto over = ReadFile(dir.Path("f"), 9);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(kErrFileTooLarge));
  EXPECT_EQ(over.error().message(),
            "read " + dir.Path("f") + ": file too large (more than 9 bytes)");
  // A device that never ends stops at the limit.
  auto zero = ReadFile("/dev/zero", 1 << 20);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().Is(kErrFileTooLarge));
}

TEST(ReadFileTest, WithoutALimitTheDefaultCapHolds) {
  // A path that names a device, as a request from outside may: refused at the cap, not read
  // until memory runs out.
  auto zero = ReadFile("/dev/zero");
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().Is(kErrFileTooLarge));
  EXPECT_EQ(zero.error().message(), "read /dev/zero: file too large (more than 67108864 bytes)");
  // A file of exactly the cap is still read, and a larger limit reads past it.
  testing::TempDir dir;
  dir.WriteFile("cap", std::string(kReadFileLimit, 'c'));
  EXPECT_TRUE(ReadFile(dir.Path("cap")));
  dir.WriteFile("over", std::string(kReadFileLimit + 1, 'c'));
  EXPECT_FALSE(ReadFile(dir.Path("over")));
  EXPECT_TRUE(ReadFile(dir.Path("over"), kReadFileLimit + 1));
}

}  // namespace
}  // namespace pelmor::base
