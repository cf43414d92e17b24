/*
 * Drives StartWarden over real files in a temporary directory and a fake service control whose
 * states are scripted. Each test starts from the fixture's agent v2, warden v1 and a stopped
 * service that runs once started. It changes what its case needs, calls Start, and then checks the
 * files, the recorded service calls and the log.
 */
#include "agent/host/service/warden_program.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/host/service/warden_program_test_fixture.h"

namespace pelmor::host {
namespace {

using namespace warden_program_test;
using platform::ServiceStatus;

// Converge is set and the copies differ, yet a running warden gets neither a stop nor a start, and
// even the leftover .prev stays.
TEST_F(StartWardenTest, ARunningWardenIsLeftAlone) {
  Script({kRunning});
  dir_.WriteFile("warden/pelmor-warden.exe.prev", "older");
  EXPECT_TRUE(Start(true));
  EXPECT_TRUE(sc_.Calls().empty());
  EXPECT_TRUE(Exists("warden/pelmor-warden.exe.prev"));
}

// With the program gone, the .prev is the only copy left and has to come back as the program.
// Converge is false here, so the recovery does not depend on it.
TEST_F(StartWardenTest, AnInterruptedSwapIsRecoveredFirst) {
  std::filesystem::rename(dir_.Path("warden/pelmor-warden.exe"),
                          dir_.Path("warden/pelmor-warden.exe.prev"));
  EXPECT_TRUE(Start(false));
  EXPECT_EQ(dir_.ReadFile("warden/pelmor-warden.exe"), "agent v1");
  EXPECT_FALSE(Exists("warden/pelmor-warden.exe.prev"));

  // Now the program and a .prev both exist: the .prev is the stale one, so "older" is dropped and
  // "agent v1" stays.
  dir_.WriteFile("warden/pelmor-warden.exe.prev", "older");
  // The first start left the script at its last state, running, which would make the next call
  // leave the warden alone.
  Script({kStopped, kRunning});
  EXPECT_TRUE(Start(false));
  EXPECT_FALSE(Exists("warden/pelmor-warden.exe.prev"));
  EXPECT_EQ(dir_.ReadFile("warden/pelmor-warden.exe"), "agent v1");
  // The fake's list of calls runs on across both starts, hence two entries.
  EXPECT_EQ(sc_.Calls(), (std::vector<std::string>{"start pelmor-warden", "start pelmor-warden"}));
}

TEST_F(StartWardenTest, AnEqualCopyStartsWithoutASwap) {
  dir_.WriteFile("warden/pelmor-warden.exe", "agent v2");
  EXPECT_TRUE(Start(true));
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_EQ(sc_.Calls(), std::vector<std::string>{"start pelmor-warden"});
}

// The states in order: stopped at first, ended with exit code 1 while starting, start pending when
// the roll-back looks, stopped after the stop, running with the old program.
TEST_F(StartWardenTest, ANewCopyThatDoesNotStartIsRolledBack) {
  // The new program dies while starting; the service manager's recovery starts it again, so the
  // roll-back finds it starting and stops it; the old program then starts.
  Script({kStopped, kFailedStart, {.state = ServiceStatus::kStartPending}, kStopped, kRunning});
  // The result is success because a warden runs in the end, although the new copy was not kept.
  EXPECT_TRUE(Start(true));
  EXPECT_EQ(dir_.ReadFile("warden/pelmor-warden.exe"), "agent v1");
  EXPECT_FALSE(Exists("warden/pelmor-warden.exe.prev"));
  EXPECT_EQ(sc_.Calls(), (std::vector<std::string>{"start pelmor-warden", "stop pelmor-warden",
                                                   "start pelmor-warden"}));
  EXPECT_EQ(log_.Lines().back(),
            "update: the new warden did not start (start pelmor-warden: it stopped while "
            "starting (exit code 1)); putting the old one back");
}

TEST_F(StartWardenTest, WithoutConvergeTheWardenStartsAsItIs) {
  EXPECT_TRUE(Start(false));
  EXPECT_EQ(dir_.ReadFile("warden/pelmor-warden.exe"), "agent v1");
}

TEST_F(StartWardenTest, AnUnreadableAgentStartsTheWardenAsItIs) {
  std::filesystem::remove(dir_.Path("agent/pelmor-agent.exe"));
  EXPECT_TRUE(Start(true));
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_EQ(log_.Lines()[0], "update: comparing the warden with the agent: open " +
                                 programs_.agent +
                                 ": no such file or directory; starting it as it is");
}

}  // namespace
}  // namespace pelmor::host
