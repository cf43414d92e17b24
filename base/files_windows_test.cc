/*
 * Checks file reading, file locking and folder making on Windows against a temporary folder. The
 * expected messages use the errno wording known from Linux, so a native Windows error text that
 * leaks through fails the test. The lock test uses a second thread and timed waits to show that a
 * lock passes on once its holder's descriptor closes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "base/file_lock.h"
#include "base/mkdir_all.h"
#include "base/read_file.h"
#include "testing/temp_dir.h"

namespace pelmor::base {
namespace {

using namespace std::chrono_literals;

TEST(ReadFileWindowsTest, ReadsWholeFilesAndFailsAsOnLinux) {
  testing::TempDir dir;
  dir.WriteFile("f", std::string(100000, 'r'));
  EXPECT_EQ(ReadFile(dir.Path("f")).value_or(""), std::string(100000, 'r'));

  Result<std::string> missing = ReadFile(dir.Path("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.Path("none") + ": no such file or directory");
  EXPECT_TRUE(missing.error().IsNotExist());

  Result<std::string> folder = ReadFile(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read " + dir.path() + ": is a directory");

  Result<std::string> large = ReadFile(dir.Path("f"), 1000);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(),
            "read " + dir.Path("f") + ": file too large (more than 1000 bytes)");
  EXPECT_TRUE(large.error().Is(kErrFileTooLarge));
}

TEST(FileLockWindowsTest, OneHolderAtATimeUntilItsDescriptorCloses) {
  testing::TempDir dir;
  const std::string path = dir.Path("lock");
  Result<UniqueFd> first = LockExclusive(path, LockTarget::kFile);
  ASSERT_TRUE(first) << first.error().message();
  {
    // 100 ms leaves room for several 5 ms retries, all refused while first holds the lock, so the
    // deadline must end the wait.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
    Result<UniqueFd> second = LockExclusive(ctx, path, LockTarget::kFile);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(kErrDeadlineExceeded));
  }
  auto waiting = std::async(std::launch::async, [&] {
    return LockExclusive(Context::Background(), path, LockTarget::kFile);
  });
  // A timeout here shows that the waiter is blocked and has not failed; the 5 s below is only a
  // generous upper bound.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  first->Close();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());

  Result<UniqueFd> folder = LockExclusive(dir.path(), LockTarget::kFolder);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "open " + dir.path() + ": invalid argument");
}

TEST(MkdirAllWindowsTest, MakesTheMissingParentsAndRefusesAFileInTheWay) {
  testing::TempDir dir;
  ASSERT_TRUE(MkdirAll(dir.path() + "\\a/b\\c", 0700));
  // The same folder with other separators: it exists by now, so this also checks that a repeated
  // call succeeds.
  ASSERT_TRUE(MkdirAll(dir.Path("a/b/c"), 0700));
  dir.WriteFile("plain", "");
  Status blocked = MkdirAll(dir.Path("plain/sub"), 0700);
  ASSERT_FALSE(blocked);
  // The error names the file in the way, not the folder that was asked for.
  EXPECT_EQ(blocked.error().message(), "mkdir " + dir.Path("plain") + ": not a directory");
}

}  // namespace
}  // namespace pelmor::base
