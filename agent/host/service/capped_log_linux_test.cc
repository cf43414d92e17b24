// The capped log's Linux case: the open log's folder can be removed under it.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/host/service/capped_log.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

TEST(CappedLogTest, AFailedReopenLosesThatLineOnly) {
  testing::TempDir dir;
  const std::string path = dir.Path("log/pelmor-warden.log");
  auto log = openCappedLog(path, 20);
  ASSERT_TRUE(log) << log.error().message();
  ASSERT_TRUE((*log)->Write("0123456789012345678\n"));

  // The folder gone and a file in its place: the rotation cannot open the log again.
  std::filesystem::remove_all(dir.Path("log"));
  dir.WriteFile("log", "not a folder");
  base::Result<size_t> lost = (*log)->Write("lost\n");
  ASSERT_FALSE(lost);

  std::filesystem::remove(dir.Path("log"));
  ASSERT_TRUE((*log)->Write("kept\n"));
  EXPECT_EQ(dir.ReadFile("log/pelmor-warden.log"), "kept\n");
}

}  // namespace
}  // namespace pelmor::host
