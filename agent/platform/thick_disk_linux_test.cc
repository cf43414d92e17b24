/*
 * Runs thick-disk creation and growth on real files in a temporary folder and checks contents,
 * sizes, block use, mode and exact error texts. Interrupted work is imitated by planting a
 * .partial file beforehand, and a full disk by making the call under a 1 MiB file-size limit. The
 * folder flag and ownership calls are checked by their outcome.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "agent/platform/thick_disk.h"
#include "testing/file_size_limit.h"
#include "testing/temp_dir.h"

namespace pelmor::platform {
namespace {

// lstat does not follow links, so even a dangling link counts as present.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Answers -1 when stat fails, which tells a missing file from an empty one (0).
int64_t sizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(AllocateThick, MakesAWholeFileOfZeros) {
  testing::TempDir dir;
  std::string disk = dir.Path("state.raw");
  // The extra 17 bytes keep the size off a block boundary: 3145728 bytes are written as whole
  // 4096-byte blocks and the last 17 separately.
  ASSERT_TRUE(AllocateThick(disk, 3 * 1024 * 1024 + 17));
  std::string data = dir.ReadFile("state.raw");
  ASSERT_EQ(data.size(), 3u * 1024 * 1024 + 17);
  EXPECT_EQ(data.find_first_not_of('\0'), std::string::npos);
  EXPECT_FALSE(exists(disk + ".partial"));
  // Space is taken, not a sparse file.
  struct stat st;
  stat(disk.c_str(), &st);
  EXPECT_GE(st.st_blocks * 512, 3 * 1024 * 1024);
  // Publishing adds a name to the same file, so the disk keeps the mode 0600 it was created with.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AllocateThick, ExistingDiskIsNeverTouched) {
  testing::TempDir dir;
  dir.WriteFile("data.raw", "precious");
  dir.WriteFile("data.raw.partial", "stray");
  ASSERT_TRUE(AllocateThick(dir.Path("data.raw"), 1 << 20));
  EXPECT_EQ(dir.ReadFile("data.raw"), "precious");
  EXPECT_FALSE(exists(dir.Path("data.raw.partial")));
}

// The 5000 bytes are more than the 4096 asked for, so resume() declines and the file is made anew;
// any kept part would show up as 'x'.
TEST(AllocateThick, InterruptedAllocationIsDiscardedAndRedone) {
  testing::TempDir dir;
  dir.WriteFile("data.raw.partial", std::string(5000, 'x'));
  ASSERT_TRUE(AllocateThick(dir.Path("data.raw"), 4096));
  EXPECT_EQ(dir.ReadFile("data.raw"), std::string(4096, '\0'));
  EXPECT_FALSE(exists(dir.Path("data.raw.partial")));
}

TEST(AllocateThick, AnInterruptedAllocationResumesFromWhatItHadWritten) {
  testing::TempDir dir;
  const std::string partial = dir.Path("data.raw.partial");
  // 2 MiB written (marked, to see they are kept rather than written again), and a length that
  // runs 1 MiB past them over blocks that never reached the disk.
  dir.WriteFile("data.raw.partial", std::string(2 << 20, 'w'));
  ASSERT_EQ(truncate(partial.c_str(), 3 << 20), 0);
  // The first hole lies at 2 MiB, so writing restarts there and not at the 3 MiB length, and goes
  // on to 4 MiB.
  ASSERT_TRUE(AllocateThick(dir.Path("data.raw"), 4 << 20));
  std::string data = dir.ReadFile("data.raw");
  ASSERT_EQ(data.size(), 4u << 20);
  EXPECT_EQ(data.find_first_not_of('w'), 2u << 20);
  EXPECT_EQ(data.find_first_not_of('\0', 2 << 20), std::string::npos);
  EXPECT_FALSE(exists(partial));
  int fd = open(dir.Path("data.raw").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // In a file without holes SEEK_HOLE answers the end of the file, here 4194304.
  EXPECT_EQ(lseek(fd, 0, SEEK_HOLE), 4 << 20);  // no hole published
  close(fd);
}

TEST(AllocateThick, ZeroBytesMakesAnEmptyFile) {
  testing::TempDir dir;
  ASSERT_TRUE(AllocateThick(dir.Path("empty.raw"), 0));
  EXPECT_EQ(sizeOf(dir.Path("empty.raw")), 0);
}

// Writes past 1 MiB fail as on a full disk.
base::Status UnderOneMiBLimit(const std::function<base::Status()>& write) {
  return testing::UnderFileSizeLimit(1 << 20, write);
}

TEST(AllocateThick, FailedWriteLeavesNoFileUnderEitherName) {
  testing::TempDir dir;
  // The limit lets 1048576 bytes through before a write fails, so there is a partly written file
  // to clean up.
  base::Status s = UnderOneMiBLimit([&] { return AllocateThick(dir.Path("big.raw"), 4 << 20); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "platform: allocating 4194304 bytes at " +
                                     dir.Path("big.raw.partial") +
                                     ": write: file too large (out of disk?)");
  EXPECT_FALSE(exists(dir.Path("big.raw")));
  EXPECT_FALSE(exists(dir.Path("big.raw.partial")));
}

TEST(AllocateThick, UnreadableFolderIsRefused) {
  testing::TempDir dir;
  // With the folder missing the disk merely looks absent, so the refusal comes from create() and
  // not from the first lookup.
  auto s = AllocateThick(dir.Path("missing/disk.raw"), 10);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "platform: creating " + dir.Path("missing/disk.raw.partial") +
                                     ": open " + dir.Path("missing/disk.raw.partial") +
                                     ": no such file or directory");
}

TEST(ExtendThick, GrowsKeepsContentNeverShrinks) {
  testing::TempDir dir;
  dir.WriteFile("state.raw", "head");
  // Growing from 4 to 10000 bytes covers all three write ranges: 4 to 4096, whole blocks from 4096
  // to 8192, and 8192 to 10000.
  ASSERT_TRUE(ExtendThick(dir.Path("state.raw"), 10000));
  std::string data = dir.ReadFile("state.raw");
  ASSERT_EQ(data.size(), 10000u);
  EXPECT_EQ(data.substr(0, 4), "head");
  EXPECT_EQ(data.find_first_not_of('\0', 4), std::string::npos);
  ASSERT_TRUE(ExtendThick(dir.Path("state.raw"), 100));
  EXPECT_EQ(sizeOf(dir.Path("state.raw")), 10000);
}

TEST(ExtendThick, MissingFileAndFailedGrowth) {
  testing::TempDir dir;
  auto missing = ExtendThick(dir.Path("none.raw"), 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "platform: opening " + dir.Path("none.raw") +
                                           " to grow it: open " + dir.Path("none.raw") +
                                           ": no such file or directory");
  dir.WriteFile("state.raw", std::string(1000, 'a'));
  // Zeros written before the limit is reached are cut off again, which the final size of 1000
  // shows.
  base::Status s = UnderOneMiBLimit([&] { return ExtendThick(dir.Path("state.raw"), 4 << 20); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "platform: growing " + dir.Path("state.raw") +
                " from 1000 to 4194304 bytes: write: file too large (out of disk?)");
  EXPECT_EQ(sizeOf(dir.Path("state.raw")), 1000);
}

TEST(SetNoCOW, SucceedsWhereTheFlagMeansNothing) {
  testing::TempDir dir;
  EXPECT_TRUE(SetNoCOW(dir.path()));
  // Here the folder cannot even be opened, which is an error, unlike a file system that lacks the
  // flag.
  EXPECT_FALSE(SetNoCOW(dir.Path("missing")));
}

TEST(ChownLike, TakesTheFoldersOwner) {
  testing::TempDir dir;
  dir.WriteFile("f", "x");
  ASSERT_TRUE(ChownLike(dir.path(), dir.Path("f")));
  struct stat a, b;
  stat(dir.path().c_str(), &a);
  stat(dir.Path("f").c_str(), &b);
  EXPECT_EQ(a.st_uid, b.st_uid);
  EXPECT_EQ(a.st_gid, b.st_gid);
}

}  // namespace
}  // namespace pelmor::platform
