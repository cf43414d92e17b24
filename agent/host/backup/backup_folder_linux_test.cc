// The folder's size with a symbolic link inside, which Wine 8 cannot make.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "agent/host/backup/backup_folder.h"
#include "base/context.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

TEST(FolderSize, SumsFilesFollowsNoLinksAndStopsWhenCut) {
  testing::TempDir tmp;
  tmp.WriteFile("repo/config", std::string(100, 'c'));
  tmp.WriteFile("repo/data/00/aa", std::string(1000, 'd'));
  tmp.WriteFile("outside/big", std::string(50000, 'x'));
  ASSERT_EQ(::symlink(tmp.Path("outside").c_str(), tmp.Path("repo/data/link").c_str()), 0);
  base::Result<int64_t> size = folderSize(base::Context::Background(), tmp.Path("repo"));
  ASSERT_TRUE(size.has_value());
  // The link counts as an entry of its own length, never its target's content.
  EXPECT_EQ(*size, 1100 + static_cast<int64_t>(tmp.Path("outside").size()));
  EXPECT_EQ(folderSize(base::Context::Background(), "").value_or(-1), 0);
  auto [cut, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(folderSize(cut, tmp.Path("repo")).has_value());
}

}  // namespace
}  // namespace pelmor::host
