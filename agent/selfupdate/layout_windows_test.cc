/*
 * Checks that New, given empty paths, puts the agent, run and log folders under the ProgramData
 * folder, and that a trailing backslash on a given base is dropped.
 */
#include <gtest/gtest.h>

#include "agent/selfupdate/layout.h"

namespace pelmor::selfupdate {
namespace {

TEST(WindowsLayoutTest, TheDefaultsLieInTheDataFolder) {
  const Layout defaults = New("", "");
  EXPECT_EQ(defaults.Base(), "C:\\ProgramData\\pelmor\\agent");
  EXPECT_EQ(defaults.RunDir(), "C:\\ProgramData\\pelmor\\run");
  EXPECT_TRUE(defaults.AgentPath().starts_with("C:\\ProgramData\\pelmor\\agent"));
  EXPECT_EQ(defaults.UpdateLogPath(), "C:\\ProgramData\\pelmor\\log\\pelmor-update.log");
  EXPECT_EQ(New("C:\\ProgramData\\pelmor\\agent\\", "").Base(), "C:\\ProgramData\\pelmor\\agent");
}

}  // namespace
}  // namespace pelmor::selfupdate
