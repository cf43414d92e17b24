/*
 * Checks the capped log against real files in a temporary folder: the exact size at which it
 * rotates, the timestamp before a line, and the error when its folder cannot be made. Sizes are
 * read from the file system, not from the log's own count.
 */
#include "agent/host/service/capped_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

// Gives -1 when the size cannot be read, which no real size equals.
int64_t SizeOf(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

TEST(CappedLogTest, KeepsExactlyTheCapThenRotatesAndTheNextLineLandsAlone) {
  testing::TempDir dir;
  const std::string path = dir.Path("log/pelmor-agent.log");
  // An older generation that the rotation replaces, and a file that already holds some lines.
  dir.WriteFile("log/pelmor-agent.log.1", "the generation before\n");
  dir.WriteFile("log/pelmor-agent.log", std::string(1000, 'a'));
  auto log = openCappedLog(path);
  ASSERT_TRUE(log) << log.error().message();

  // Up to exactly 16,777,216 bytes in one file.
  const std::string fill(kLogCap - 1000 - 1, 'b');
  // The 1,000 bytes already there and these 16,776,215 make 16,777,215, so the newline below lands
  // exactly on the cap without rotating.
  ASSERT_EQ((*log)->Write(fill), fill.size());
  ASSERT_EQ((*log)->Write("\n"), 1u);
  EXPECT_EQ(SizeOf(path), 16'777'216);

  // Ten bytes past a full file force the rotation, and the full file replaces the older
  // generation.
  ASSERT_EQ((*log)->Write("next line\n"), 10u);
  EXPECT_EQ(dir.ReadFile("log/pelmor-agent.log"), "next line\n");
  EXPECT_EQ(SizeOf(path + ".1"), 16'777'216);
}

TEST(CappedLogTest, LinesCarryTheLocalDateAndTime) {
  testing::TempDir dir;
  auto log = openCappedLog(dir.Path("log/a.log"));
  ASSERT_TRUE(log);
  base::Logf logf = cappedLogf(std::move(*log));
  logf("service: stop -- {}", "x");
  EXPECT_TRUE(
      std::regex_match(dir.ReadFile("log/a.log"),
                       std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d service: stop -- x\n)")))
      << dir.ReadFile("log/a.log");
}

TEST(CappedLogTest, AnUnopenableLogIsAnError) {
  testing::TempDir dir;
  dir.WriteFile("log", "a file where the folder goes");
  // A plain file named log stands where the folder must be, so making the folder fails.
  EXPECT_FALSE(openCappedLog(dir.Path("log/pelmor-agent.log")));
}

}  // namespace
}  // namespace pelmor::host
