/*
 * Builds small trees in temporary folders and checks the total of TreeSize.
 */
#include "base/tree_size.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace pelmor::base {
namespace {

TEST(TreeSizeTest, AddsTheFilesAtEveryDepth) {
  testing::TempDir dir;
  dir.WriteFile("a", "12345");
  dir.WriteFile("sub/b", "123");
  dir.WriteFile("sub/deeper/c", std::string(1000, 'x'));
  std::filesystem::create_directories(dir.Path("empty"));
  // 5 + 3 + 1000; the empty folder adds nothing.
  EXPECT_EQ(TreeSize(dir.path()), 1008u);
}

TEST(TreeSizeTest, AMissingFolderHoldsNothing) {
  testing::TempDir dir;
  // The iterator's error ends the loop before its first step, leaving 0.
  EXPECT_EQ(TreeSize(dir.Path("missing")), 0u);
}

}  // namespace
}  // namespace pelmor::base
