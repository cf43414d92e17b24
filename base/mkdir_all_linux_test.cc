/*
 * Tests MkdirAll on a real temporary folder: modes, a file in the way, and calls racing each
 * other.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "base/mkdir_all.h"
#include "testing/file_mode.h"
#include "testing/temp_dir.h"

namespace pelmor::base {
namespace {

using testing::ModeOf;
using testing::ScopedUmask;

TEST(MkdirAllTest, MadeFoldersGetTheModeWhateverTheUmaskAndOthersKeepTheirs) {
  testing::TempDir dir;
  ASSERT_EQ(::mkdir(dir.Path("existing").c_str(), 0711), 0);
  Status made = [&] {
    // Under this umask a plain mkdir would turn 0755 into 0700, so the modes below depend on the
    // chmod. The umask is back to normal when the lambda returns.
    ScopedUmask umask(077);
    return MkdirAll(dir.Path("existing/a/b/"), 0755);
  }();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(ModeOf(dir.Path("existing")), 0711u);
  EXPECT_EQ(ModeOf(dir.Path("existing/a")), 0755u);
  EXPECT_EQ(ModeOf(dir.Path("existing/a/b")), 0755u);
  EXPECT_TRUE(MkdirAll(dir.Path("existing/a/b"), 0700));
  EXPECT_EQ(ModeOf(dir.Path("existing/a/b")), 0755u);
}

TEST(MkdirAllTest, AFileInTheWay) {
  testing::TempDir dir;
  dir.WriteFile("plain", "");
  Status made = MkdirAll(dir.Path("plain"), 0755);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "mkdir " + dir.Path("plain") + ": not a directory");
  // The recursion climbs from x past sub to plain, which stat finds to be a file, so the error
  // names plain and not the path asked for.
  made = MkdirAll(dir.Path("plain/sub/x"), 0755);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "mkdir " + dir.Path("plain") + ": not a directory");
}

TEST(MkdirAllTest, ConcurrentCallsAllSucceed) {
  testing::TempDir dir;
  // Sized up front, so each thread writes to its own element and none moves.
  std::vector<Status> results(8);
  {
    std::vector<std::jthread> threads;
    for (Status& result : results) {
      threads.emplace_back([&] { result = MkdirAll(dir.Path("a/b/c/d"), 0700); });
    }
  }
  for (const Status& result : results) EXPECT_TRUE(result) << result.error().message();
  EXPECT_EQ(ModeOf(dir.Path("a/b/c/d")), 0700u);
}

}  // namespace
}  // namespace pelmor::base
