#include <gtest/gtest.h>

#include <filesystem>

#include "base/tree_size.h"
#include "testing/temp_dir.h"

namespace pelmor::base {
namespace {

// A link counts neither as a file nor as the folder it names: what the tree holds is what lies
// in it, the way an installed program's size is shown.
TEST(TreeSizeLinuxTest, LinksAreNeitherCountedNorFollowed) {
  testing::TempDir outside;
  outside.WriteFile("big", std::string(4096, 'x'));
  testing::TempDir dir;
  dir.WriteFile("own", "123");
  std::filesystem::create_symlink(outside.Path("big"), dir.Path("to-file"));
  std::filesystem::create_directory_symlink(outside.path(), dir.Path("to-folder"));
  EXPECT_EQ(TreeSize(dir.path()), 3u);
}

}  // namespace
}  // namespace pelmor::base
