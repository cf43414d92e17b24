/*
 * Checks the folder's life from creation to removal, file round trips, the choice of parent
 * folder, and the return to the earlier working folder. Inner scopes make the destructors run
 * before the final checks.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testing/temp_dir.h"

namespace pelmor::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, MadeFreshAndRemovedWithItsContents) {
  std::string kept;
  {
    TempDir a;
    TempDir b;
    kept = a.path();
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::path(a.path()).is_absolute());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_TRUE(fs::is_empty(a.path()));
    a.WriteFile("x/y/z.txt", "hello");
    // A locked folder inside must not stop the removal.
    ASSERT_EQ(chmod(a.Path("x").c_str(), 0), 0);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDirTest, WritesAndReadsFilesUnderIt) {
  TempDir dir;
  // The explicit length keeps the zero byte and what follows; without it the string would end
  // after "one".
  dir.WriteFile("a/b.bin", std::string("one\0two", 7));
  EXPECT_EQ(dir.ReadFile("a/b.bin"), std::string("one\0two", 7));
  // Shorter than the first content, so leftover bytes would show if the file were not truncated.
  dir.WriteFile("a/b.bin", "short");
  EXPECT_EQ(dir.ReadFile("a/b.bin"), "short");
  EXPECT_EQ(dir.Path("a/b.bin"), dir.path() + "/a/b.bin");
}

TEST(TempDirTest, HonoursTmpdir) {
  TempDir outer;
  const char* saved = std::getenv("TMPDIR");
  // Copied, because the setenv below may invalidate the pointer from getenv.
  std::string previous = saved != nullptr ? saved : "";
  setenv("TMPDIR", outer.path().c_str(), 1);
  {
    TempDir inner;
    EXPECT_EQ(fs::path(inner.path()).parent_path(), fs::path(outer.path()));
  }
  if (saved != nullptr) {
    setenv("TMPDIR", previous.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST(ScopedWorkingDirTest, ChangesAndRestores) {
  TempDir dir;
  fs::path before = fs::current_path();
  {
    ScopedWorkingDir in(dir.path());
    EXPECT_EQ(fs::current_path(), fs::path(dir.path()));
  }
  EXPECT_EQ(fs::current_path(), before);
}

}  // namespace
}  // namespace pelmor::testing
