/*
 * Checks the env file grammar, the line length limit and reading from disk. The grammar table runs
 * every text under both duplicate modes and compares the ordered entries as well as the lookup
 * map, so the two views cannot drift apart unnoticed. The disk test writes a small file into a
 * temporary folder and also tries a missing path and a folder.
 */
#include "base/envfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace pelmor::base {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST(EnvFileTest, Grammar) {
  // The two expectations differ only in rows where a key repeats.
  struct Case {
    std::string text;
    Entries first_wins;
    Entries last_wins;
  };
  for (const Case& c : std::vector<Case>{
           {"", {}, {}},
           {"A=1\nB=2\n", {{"A", "1"}, {"B", "2"}}, {{"A", "1"}, {"B", "2"}}},
           {"A=1", {{"A", "1"}}, {{"A", "1"}}},  // no final newline
           {"  KEY  =  some value  \r\n", {{"KEY", "some value"}}, {{"KEY", "some value"}}},
           {"\tA\t=\t1\t", {{"A", "1"}}, {{"A", "1"}}},
           {"# comment\n\n   \n  # indented comment\nA=1\n", {{"A", "1"}}, {{"A", "1"}}},
           // The value is taken as it stands: no quotes removed, nothing expanded, no comments.
           {"A=\"quoted\"\nB='x'\nC=$HOME\nD=a # b\n",
            {{"A", "\"quoted\""}, {"B", "'x'"}, {"C", "$HOME"}, {"D", "a # b"}},
            {{"A", "\"quoted\""}, {"B", "'x'"}, {"C", "$HOME"}, {"D", "a # b"}}},
           {"URL=http://x/?a=b=c\n", {{"URL", "http://x/?a=b=c"}}, {{"URL", "http://x/?a=b=c"}}},
           {"EMPTY=\nSPACES=   \n",
            {{"EMPTY", ""}, {"SPACES", ""}},
            {{"EMPTY", ""}, {"SPACES", ""}}},
           // Lines without "=" and with an empty key are skipped.
           {"export\nNOEQUALS\n=value\n  = x\nA=1\n", {{"A", "1"}}, {{"A", "1"}}},
           {"A=1\nB=2\nA=3\n", {{"A", "1"}, {"B", "2"}}, {{"A", "3"}, {"B", "2"}}},
           {"A=1\nA=2\nA=3\n", {{"A", "1"}}, {{"A", "3"}}},
           {"a=1\nA=2\n", {{"a", "1"}, {"A", "2"}}, {{"a", "1"}, {"A", "2"}}},  // case matters
       }) {
    // Pairs each mode with a pointer to its expected entries, so both share the checks below.
    for (auto [mode, want] : {std::pair{DuplicateKeys::kFirstWins, &c.first_wins},
                              std::pair{DuplicateKeys::kLastWins, &c.last_wins}}) {
      EnvFile file = ParseEnv(c.text, mode);
      EXPECT_EQ(file.entries, *want) << c.text;
      // The equal size rules out extra keys in the map, which the lookups below would not notice.
      ASSERT_EQ(file.values.size(), want->size()) << c.text;
      for (const auto& [key, value] : *want) EXPECT_EQ(file.Get(key), value) << c.text;
    }
  }
  EXPECT_EQ(ParseEnv("A=1", DuplicateKeys::kFirstWins).Get("B"), std::nullopt);
}

// The limit is inclusive: a line of exactly 10 bytes is read under a limit of 10.
TEST(EnvFileTest, ALineOverTheLimitEndsTheReading) {
  const std::string at_limit = "A=" + std::string(8, 'a');  // 10 bytes
  EXPECT_EQ(ParseEnv(at_limit + "\nB=2\n", DuplicateKeys::kFirstWins, 10).Get("B"), "2");
  // "LONG=" and six letters make 11 bytes, one too many. Reading stops there, so B is lost too,
  // while A from the earlier line stays.
  EnvFile cut =
      ParseEnv("A=1\nLONG=" + std::string(6, 'x') + "\nB=2\n", DuplicateKeys::kFirstWins, 10);
  EXPECT_EQ(cut.Get("A"), "1");
  EXPECT_EQ(cut.Get("LONG"), std::nullopt);
  EXPECT_EQ(cut.Get("B"), std::nullopt);
  // The limit counts the line as it stands, blanks included.
  EXPECT_EQ(ParseEnv("      A=1\nB=2", DuplicateKeys::kFirstWins, 8).Get("A"), std::nullopt);
  // Without the last argument the limit is 0, which turns the length check off.
  EXPECT_EQ(ParseEnv("A=" + std::string(100, 'a'), DuplicateKeys::kFirstWins).Get("A")->size(),
            100u);
}

TEST(EnvFileTest, ReadEnvFile) {
  testing::TempDir temp;
  std::filesystem::path dir = temp.path();
  std::string path = (dir / "app.env").string();
  // The temporary stream is closed at the end of this statement, so the contents are on disk
  // before the first read.
  std::ofstream(path) << "# settings\nPORT = 8080\nPORT=9090\n";

  auto first = ReadEnvFile(path, DuplicateKeys::kFirstWins);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Get("PORT"), "8080");
  EXPECT_EQ(ReadEnvFile(path, DuplicateKeys::kLastWins)->Get("PORT"), "9090");

  std::string missing = (dir / "missing.env").string();
  auto result = ReadEnvFile(missing, DuplicateKeys::kFirstWins);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().IsNotExist());
  EXPECT_EQ(result.error().message(), "open " + missing + ": no such file or directory");

  // A folder must fail as a read error and not pass for a missing file, since callers can tell the
  // two apart through IsNotExist().
  auto folder = ReadEnvFile(dir.string(), DuplicateKeys::kFirstWins);
  ASSERT_FALSE(folder);
  EXPECT_FALSE(folder.error().IsNotExist());
  EXPECT_EQ(folder.error().message(), "read " + dir.string() + ": is a directory");
}

}  // namespace
}  // namespace pelmor::base
