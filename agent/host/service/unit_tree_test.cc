/*
 * Checks which data folders get the plain name and how the others are told apart.
 */
#include "agent/host/service/unit_tree.h"

#include <gtest/gtest.h>

namespace pelmor::host {
namespace {

TEST(UnitTreeTest, TheMachinesFolderIsPelmorAndOthersAreApart) {
  EXPECT_EQ(unitTree(DataFolder::Linux("")), "pelmor");
  EXPECT_EQ(unitTree(DataFolder::Linux("/var/lib/pelmor-host")), "pelmor");
  EXPECT_EQ(unitTree(DataFolder::Windows()), "pelmor");
  std::string a = unitTree(DataFolder::Linux("/tmp/a"));
  std::string b = unitTree(DataFolder::Linux("/tmp/b"));
  EXPECT_EQ(a.size(), std::string("pelmor-").size() + 12);
  EXPECT_EQ(a.rfind("pelmor-", 0), 0u);
  EXPECT_NE(a, b);
  // The name must repeat for one folder, or a restarted agent would not find its guest's units.
  EXPECT_EQ(a, unitTree(DataFolder::Linux("/tmp/a")));
}

}  // namespace
}  // namespace pelmor::host
