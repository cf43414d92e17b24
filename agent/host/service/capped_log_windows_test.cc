// The capped log on Windows' file semantics: a reader holding the log open, as `pelmor logs
// -follow` does, never keeps the rotation from moving the file aside.
#include <gtest/gtest.h>

#include <string>

#include "agent/host/service/capped_log.h"
#include "base/input_file.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

TEST(CappedLogWindowsTest, AReaderHoldingTheLogDoesNotBlockTheRotation) {
  testing::TempDir dir;
  const std::string path = dir.Path("log\\pelmor-agent.log");
  auto log = openCappedLog(path, 16);
  ASSERT_TRUE(log) << log.error().message();
  ASSERT_TRUE((*log)->Write("first line\n"));
  base::Result<base::InputFile> reader = base::InputFile::Open(path);
  ASSERT_TRUE(reader) << reader.error().message();

  ASSERT_TRUE((*log)->Write("second line\n"));
  EXPECT_EQ(dir.ReadFile("log\\pelmor-agent.log.1"), "first line\n");
  EXPECT_EQ(dir.ReadFile("log\\pelmor-agent.log"), "second line\n");
  // The reader still holds the generation it opened, now under its older name.
  char buffer[64];
  base::Result<size_t> n = reader->ReadAt(buffer, sizeof buffer, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buffer, *n), "first line\n");
}

}  // namespace
}  // namespace pelmor::host
