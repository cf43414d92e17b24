/*
 * Exercises InputFile, OutputFile and the path status functions on real files in a temporary
 * folder. Errors are compared as whole messages, so operation, path and system text are all fixed.
 */
#include "base/input_file.h"

#include <gtest/gtest.h>

#include <string>

#include "base/output_file.h"
#include "testing/temp_dir.h"

namespace pelmor::base {
namespace {

TEST(InputFileTest, ReadsTheWholeFileInPiecesThenZero) {
  testing::TempDir dir;
  dir.WriteFile("f", "hello, world");
  Result<InputFile> file = InputFile::Open(dir.Path("f"));
  ASSERT_TRUE(file) << file.error().message();
  std::string content;
  // Smaller than the 12 bytes of content, so the loop needs several reads, such as 5, 5 and 2,
  // before the 0 that ends it.
  char buffer[5];
  while (true) {
    Result<size_t> n = file->Read(buffer, sizeof buffer);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    content.append(buffer, *n);
  }
  EXPECT_EQ(content, "hello, world");
  Result<FileStat> st = file->Stat();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->kind, FileStat::Kind::kFile);
  EXPECT_EQ(st->size, 12);
}

TEST(InputFileTest, ReadAtReadsThatPlaceAndZeroPastTheEnd) {
  testing::TempDir dir;
  dir.WriteFile("f", "0123456789");
  Result<InputFile> file = InputFile::Open(dir.Path("f"));
  ASSERT_TRUE(file) << file.error().message();
  char buffer[4];
  // Offset 6 of 10 bytes leaves exactly the four that fit the buffer.
  Result<size_t> n = file->ReadAt(buffer, sizeof buffer, 6);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buffer, *n), "6789");
  // Reading past the end succeeds with a count of 0; it is not an error.
  n = file->ReadAt(buffer, sizeof buffer, 20);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0u);
}

TEST(InputFileTest, ErrorsNameTheOperationAndThePath) {
  testing::TempDir dir;
  const std::string missing = dir.Path("missing");
  Result<InputFile> file = InputFile::Open(missing);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "open " + missing + ": no such file or directory");
  // Status errors are told apart by their first word, "lstat" or "stat", though the system text is
  // the same.
  Result<FileStat> st = Lstat(missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "lstat " + missing + ": no such file or directory");
  st = Stat(missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stat " + missing + ": no such file or directory");
}

TEST(InputFileTest, StatTellsFilesFromFolders) {
  testing::TempDir dir;
  dir.WriteFile("sub/f", "abc");
  Result<FileStat> folder = Lstat(dir.Path("sub"));
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(folder->kind, FileStat::Kind::kDir);
  Result<FileStat> file = Stat(dir.Path("sub/f"));
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->kind, FileStat::Kind::kFile);
  EXPECT_EQ(file->size, 3);
  // Checks that some owner read or write bit is set, not an exact mode, since that varies with the
  // system and the umask.
  EXPECT_NE(file->mode & 0600, 0u);
  EXPECT_GT(file->modified.time_since_epoch().count(), 0);
}

TEST(OutputFileTest, TruncateStartsOverAndAppendGoesToTheEnd) {
  testing::TempDir dir;
  const std::string path = dir.Path("log");
  {
    Result<OutputFile> out = OutputFile::Open(path, {.mode = OutputFile::Mode::kTruncate});
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(out->Write("first\n"));
    ASSERT_TRUE(out->Close());
  }
  for (int round = 0; round < 2; ++round) {
    Result<OutputFile> out = OutputFile::Open(path, {.mode = OutputFile::Mode::kAppend});
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(out->Write("more\n"));
    Result<FileStat> st = out->Stat();
    ASSERT_TRUE(st) << st.error().message();
    // "first\n" is 6 bytes and each "more\n" adds 5, so the sizes are 11 and then 16. A truncating
    // open would give 5.
    EXPECT_EQ(st->size, 6 + 5 * (round + 1));
  }
  EXPECT_EQ(dir.ReadFile("log"), "first\nmore\nmore\n");
  // Default options truncate: opening and closing without a write leaves the file empty.
  Result<OutputFile> again = OutputFile::Open(path, {});
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(again->Close());
  EXPECT_EQ(dir.ReadFile("log"), "");
}

// Opening creates a missing file but not the folders above it.
TEST(OutputFileTest, AMissingFolderIsAnOpenError) {
  testing::TempDir dir;
  const std::string path = dir.Path("no/such/file");
  Result<OutputFile> out = OutputFile::Open(path, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "open " + path + ": no such file or directory");
}

}  // namespace
}  // namespace pelmor::base
