/*
 * Runs AllocateThick and ExtendThick on real files in a temporary folder and reads the bytes back
 * afterwards. Each test makes its own TempDir, so no state passes from one to the next. Filler
 * such as 'w' or "precious" sets old bytes apart from the zeros an allocation writes, which shows
 * what was kept and what was written.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent/platform/thick_disk.h"
#include "base/input_file.h"
#include "base/win32.h"
#include "testing/temp_dir.h"

namespace pelmor::platform {
namespace {

bool exists(const std::string& path) { return base::Lstat(path).has_value(); }

TEST(ThickDiskWindowsTest, AllocatesAWholeFileOfZeros) {
  testing::TempDir dir;
  const std::string disk = dir.Path("data.raw");
  // One full 8 MiB chunk of zeros and then 4097 bytes, a block and one byte, so the write loop in
  // diskFile::allocate needs more than one round and ends off a block boundary.
  ASSERT_TRUE(AllocateThick(disk, (8 << 20) + 4097));
  std::string data = dir.ReadFile("data.raw");
  EXPECT_EQ(data.size(), (8u << 20) + 4097);
  EXPECT_EQ(data.find_first_not_of('\0'), std::string::npos);
  EXPECT_FALSE(exists(disk + ".partial"));
}

TEST(ThickDiskWindowsTest, AnExistingDiskIsNeverTouchedAndAStrayPartialGoes) {
  testing::TempDir dir;
  dir.WriteFile("data.raw", "precious");
  dir.WriteFile("data.raw.partial", "stray");
  // Succeeds although the disk there holds 8 bytes and 4096 are asked for: an existing file keeps
  // its own length.
  ASSERT_TRUE(AllocateThick(dir.Path("data.raw"), 4096));
  EXPECT_EQ(dir.ReadFile("data.raw"), "precious");
  EXPECT_FALSE(exists(dir.Path("data.raw.partial")));
}

TEST(ThickDiskWindowsTest, AnInterruptedAllocationIsTakenUpOrRedone) {
  testing::TempDir dir;
  // Two whole blocks written before the interruption are kept; the ragged rest is written again.
  dir.WriteFile("state.raw.partial", std::string(8192 + 100, 'w'));
  // resume rounds the 8292 bytes down to 8292 / 4096 * 4096 = 8192, and zeros are written from
  // there.
  ASSERT_TRUE(AllocateThick(dir.Path("state.raw"), 16384));
  std::string data = dir.ReadFile("state.raw");
  ASSERT_EQ(data.size(), 16384u);
  // An earlier zero would mean that kept blocks were lost, a later one that the 100 ragged bytes
  // survived.
  EXPECT_EQ(data.find_first_not_of('w'), 8192u);
  EXPECT_EQ(data.find_first_not_of('\0', 8192), std::string::npos);

  // A partial larger than the disk wanted is no start: it is discarded and the disk made anew.
  dir.WriteFile("data.raw.partial", std::string(10000, 'w'));
  ASSERT_TRUE(AllocateThick(dir.Path("data.raw"), 4096));
  EXPECT_EQ(dir.ReadFile("data.raw"), std::string(4096, '\0'));
}

TEST(ThickDiskWindowsTest, ZeroBytesMakesAnEmptyFile) {
  testing::TempDir dir;
  // At size 0 the write loop has nothing to do, yet the file must still appear under its final
  // name.
  ASSERT_TRUE(AllocateThick(dir.Path("empty.raw"), 0));
  EXPECT_EQ(base::Stat(dir.Path("empty.raw"))->size, 0);
}

TEST(ThickDiskWindowsTest, AMissingFolderIsRefused) {
  testing::TempDir dir;
  base::Status s = AllocateThick(dir.Path("missing\\disk.raw"), 10);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "platform: creating " + dir.Path("missing\\disk.raw.partial") +
                                     ": open " + dir.Path("missing\\disk.raw.partial") +
                                     ": no such file or directory");
}

TEST(ThickDiskWindowsTest, ExtendGrowsKeepsTheContentAndNeverShrinks) {
  testing::TempDir dir;
  dir.WriteFile("state.raw", "head");
  ASSERT_TRUE(ExtendThick(dir.Path("state.raw"), (8 << 20) + 10));
  std::string data = dir.ReadFile("state.raw");
  ASSERT_EQ(data.size(), (8u << 20) + 10);
  EXPECT_EQ(data.substr(0, 4), "head");
  EXPECT_EQ(data.find_first_not_of('\0', 4), std::string::npos);
  // A size below the present one is a success that changes nothing, not an error.
  ASSERT_TRUE(ExtendThick(dir.Path("state.raw"), 100));
  EXPECT_EQ(base::Stat(dir.Path("state.raw"))->size, (8 << 20) + 10);

  base::Status missing = ExtendThick(dir.Path("none.raw"), 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "platform: opening " + dir.Path("none.raw") +
                                           " to grow it: open " + dir.Path("none.raw") +
                                           ": no such file or directory");
}

TEST(ThickDiskWindowsTest, NoCopyOnWriteAndOwnershipHaveNothingToDo) {
  testing::TempDir dir;
  dir.WriteFile("data.raw", "x");
  EXPECT_TRUE(SetNoCOW(dir.path()));
  EXPECT_TRUE(ChownLike(dir.path(), dir.Path("data.raw")));
}

}  // namespace
}  // namespace pelmor::platform
