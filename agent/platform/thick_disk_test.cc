/*
 * Exercises thick-disk creation and growth, the no-copy-on-write flag and ownership on real files
 * in a scratch folder. Two tests lower the process's own file-size limit, make one call, and put
 * the limit and the signal handling back before they assert on its result. That order matters
 * because a failed ASSERT leaves the test at once, and the limit would then stay in force for
 * later tests in the process.
 */
#include "agent/platform/thick_disk.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent/platform/scratch_dir_test.h"

namespace pelmor::platform {
namespace {

// Looks at the name itself, not at what a link points to.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A failed stat gives -1, since 0 is a valid size.
int64_t sizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(AllocateThick, MakesAWholeFileOfZeros) {
  ScratchDir dir;
  std::string disk = dir.Path("state.raw");
  ASSERT_TRUE(AllocateThick(disk, 3 * 1024 * 1024 + 17));
  std::string data = dir.Read("state.raw");
  ASSERT_EQ(data.size(), 3u * 1024 * 1024 + 17);
  EXPECT_EQ(data.find_first_not_of('\0'), std::string::npos);
  EXPECT_FALSE(exists(disk + ".partial"));
  // Space is taken, not a sparse file.
  struct stat st;
  stat(disk.c_str(), &st);
  // st_blocks counts units of 512 bytes, so 3 MiB needs at least 6144 of them; a sparse file would
  // show far fewer.
  EXPECT_GE(st.st_blocks * 512, 3 * 1024 * 1024);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The stray partial file is removed although nothing is allocated, and the 1 MiB request does not
// grow the 8-byte disk.
TEST(AllocateThick, ExistingDiskIsNeverTouched) {
  ScratchDir dir;
  dir.Write("data.raw", "precious");
  dir.Write("data.raw.partial", "stray");
  ASSERT_TRUE(AllocateThick(dir.Path("data.raw"), 1 << 20));
  EXPECT_EQ(dir.Read("data.raw"), "precious");
  EXPECT_FALSE(exists(dir.Path("data.raw.partial")));
}

// A partial file longer than the requested size (5000 over 4096) is not resumed, so none of its
// bytes may reach the disk.
TEST(AllocateThick, InterruptedAllocationIsDiscardedAndRedone) {
  ScratchDir dir;
  dir.Write("data.raw.partial", std::string(5000, 'x'));
  ASSERT_TRUE(AllocateThick(dir.Path("data.raw"), 4096));
  EXPECT_EQ(dir.Read("data.raw"), std::string(4096, '\0'));
  EXPECT_FALSE(exists(dir.Path("data.raw.partial")));
}

// With size 0 there is nothing to write, but the file is still created, flushed and published.
TEST(AllocateThick, ZeroBytesMakesAnEmptyFile) {
  ScratchDir dir;
  ASSERT_TRUE(AllocateThick(dir.Path("empty.raw"), 0));
  EXPECT_EQ(sizeOf(dir.Path("empty.raw")), 0);
}

TEST(AllocateThick, FailedWriteLeavesNoFileUnderEitherName) {
  ScratchDir dir;
  // A file-size limit stands in for a full disk: writes past it fail with EFBIG.
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  // The default action of SIGXFSZ ends the process; with the signal ignored, the write returns
  // EFBIG instead.
  auto previous = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Lowering the soft limit alone lets an unprivileged process raise it again afterwards, up to
  // the unchanged hard limit.
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  base::Status s = AllocateThick(dir.Path("big.raw"), 4 << 20);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, previous);
  ASSERT_FALSE(s);
  // The message gives the size asked for (4 << 20), not the amount written before the failure.
  EXPECT_EQ(s.error().message(), "platform: allocating 4194304 bytes at " + dir.Path("big.raw.partial") +
                                     ": write: file too large (out of disk?)");
  EXPECT_FALSE(exists(dir.Path("big.raw")));
  EXPECT_FALSE(exists(dir.Path("big.raw.partial")));
}

TEST(AllocateThick, UnreadableFolderIsRefused) {
  ScratchDir dir;
  // The lookup and the removal of a leftover both take the missing folder as "not there", so
  // create() is the step that reports it.
  auto s = AllocateThick(dir.Path("missing/disk.raw"), 10);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "platform: creating " + dir.Path("missing/disk.raw.partial") +
                                     ": open " + dir.Path("missing/disk.raw.partial") +
                                     ": no such file or directory");
}

TEST(ExtendThick, GrowsKeepsContentNeverShrinks) {
  ScratchDir dir;
  dir.Write("state.raw", "head");
  ASSERT_TRUE(ExtendThick(dir.Path("state.raw"), 10000));
  std::string data = dir.Read("state.raw");
  ASSERT_EQ(data.size(), 10000u);
  EXPECT_EQ(data.substr(0, 4), "head");
  EXPECT_EQ(data.find_first_not_of('\0', 4), std::string::npos);
  // A target below the current 10000 bytes succeeds without writing or cutting anything.
  ASSERT_TRUE(ExtendThick(dir.Path("state.raw"), 100));
  EXPECT_EQ(sizeOf(dir.Path("state.raw")), 10000);
}

TEST(ExtendThick, MissingFileAndFailedGrowth) {
  ScratchDir dir;
  auto missing = ExtendThick(dir.Path("none.raw"), 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "platform: opening " + dir.Path("none.raw") +
                                           " to grow it: open " + dir.Path("none.raw") +
                                           ": no such file or directory");
  dir.Write("state.raw", std::string(1000, 'a'));
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  auto previous = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // Growth starts at byte 1000 and fails at 1048576, so there are added zeros to take back.
  base::Status s = ExtendThick(dir.Path("state.raw"), 4 << 20);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, previous);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "platform: growing " + dir.Path("state.raw") +
                                     " from 1000 to 4194304 bytes: write: file too large (out of disk?)");
  EXPECT_EQ(sizeOf(dir.Path("state.raw")), 1000);
}

// Errors that mean the flag is unsupported count as success; a folder that cannot be opened does
// not.
TEST(SetNoCOW, SucceedsWhereTheFlagMeansNothing) {
  ScratchDir dir;
  EXPECT_TRUE(SetNoCOW(dir.path()));
  EXPECT_FALSE(SetNoCOW(dir.Path("missing")));
}

// The argument order matters: the folder, given first, supplies the ids and the file receives
// them.
TEST(ChownLike, TakesTheFoldersOwner) {
  ScratchDir dir;
  dir.Write("f", "x");
  ASSERT_TRUE(ChownLike(dir.path(), dir.Path("f")));
  struct stat a, b;
  stat(dir.path().c_str(), &a);
  stat(dir.Path("f").c_str(), &b);
  EXPECT_EQ(a.st_uid, b.st_uid);
  EXPECT_EQ(a.st_gid, b.st_gid);
}

}  // namespace
}  // namespace pelmor::platform
