/*
 * Checks the lock functions against real files in a temporary folder. Whether a lock is held is
 * judged from outside, by opening the same path anew and trying a flock that does not wait; this
 * conflicts even within one process, because flock belongs to the open file, not to the process.
 * The tests cover release on close, the single try, a wait ended by cancellation, and error texts.
 */
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <thread>

#include "base/file_lock.h"
#include "testing/temp_dir.h"

namespace pelmor::base {
namespace {

// Whether another descriptor could take the lock now.
bool Free(const std::string& path, int flags) {
  // There is no O_CREAT here, so a missing path gives an invalid descriptor and reads as not free.
  UniqueFd other(::open(path.c_str(), flags | O_CLOEXEC));
  return other.valid() && ::flock(other.get(), LOCK_EX | LOCK_NB) == 0;
}

TEST(LockExclusiveTest, HeldUntilTheDescriptorCloses) {
  testing::TempDir dir;
  for (auto [target, path, flags] :
       {std::tuple{LockTarget::kFile, dir.Path("lock"), O_RDONLY},
        std::tuple{LockTarget::kFolder, dir.path(), O_RDONLY | O_DIRECTORY}}) {
    Result<UniqueFd> lock = LockExclusive(path, target);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_FALSE(Free(path, flags)) << path;
    lock->Close();
    EXPECT_TRUE(Free(path, flags)) << path;
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.Path("lock").c_str(), &st), 0);
  // 0600 survives a usual umask such as 022, which strips only group and other bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LockExclusiveTest, ATryAnswersAtOnceWhetherItGotTheLock) {
  testing::TempDir dir;
  const std::string path = dir.Path("lock");
  Result<std::optional<UniqueFd>> first = TryLockExclusive(path, LockTarget::kFile);
  ASSERT_TRUE(first && first->has_value());
  Result<std::optional<UniqueFd>> second = TryLockExclusive(path, LockTarget::kFile);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  (*first)->Close();
  Result<std::optional<UniqueFd>> third = TryLockExclusive(path, LockTarget::kFile);
  ASSERT_TRUE(third && third->has_value());
  Result<std::optional<UniqueFd>> missing =
      TryLockExclusive(dir.Path("no/such/lock"), LockTarget::kFile);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + dir.Path("no/such/lock") + ": no such file or directory");
}

TEST(LockExclusiveTest, AWaitEndsWithItsContext) {
  testing::TempDir dir;
  const std::string path = dir.Path("lock");
  Result<UniqueFd> held = LockExclusive(path, LockTarget::kFile);
  ASSERT_TRUE(held);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancel may come before or during the wait; either way the held lock makes each try fail,
  // so the outcome is the same.
  std::jthread canceller([&] { cancel(); });
  Result<UniqueFd> waited = LockExclusive(ctx, path, LockTarget::kFile);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(kErrCanceled)) << waited.error().message();
  canceller.join();
  held->Close();
  // Succeeds only if the cancelled wait left no lock of its own behind.
  Result<UniqueFd> free = LockExclusive(Context::Background(), path, LockTarget::kFile);
  EXPECT_TRUE(free) << free.error().message();
}

TEST(LockExclusiveTest, Errors) {
  testing::TempDir dir;
  auto missing = LockExclusive(dir.Path("none"), LockTarget::kFolder);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.Path("none") + ": no such file or directory");
  dir.WriteFile("plain", "");
  // O_DIRECTORY makes the open of a plain file fail with ENOTDIR, before flock is reached.
  auto plain = LockExclusive(dir.Path("plain"), LockTarget::kFolder);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "open " + dir.Path("plain") + ": not a directory");
}

}  // namespace
}  // namespace pelmor::base
