#include "agent/host/service/warden_program.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/log_capture.h"
#include "testing/platform/fake_service_control.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using platform::ServiceStatus;

constexpr ServiceStatus kStopped{.state = ServiceStatus::kStopped};
constexpr ServiceStatus kRunning{.state = ServiceStatus::kRunning, .process_id = 42};
// The program ended while the service manager waited for it to start.
constexpr ServiceStatus kFailedStart{.state = ServiceStatus::kStopped, .win32_exit_code = 1};

class StartWardenTest : public ::testing::Test {
 protected:
  StartWardenTest() {
    dir_.WriteFile("agent/pelmor-agent.exe", "agent v2");
    dir_.WriteFile("warden/pelmor-warden.exe", "agent v1");
    // Stopped until it is started; every start succeeds.
    Script({kStopped, kRunning});
  }
  // The warden's states, one per query (the last one stays).
  void Script(std::vector<ServiceStatus> states) { sc_.Script("pelmor-warden", std::move(states)); }
  base::Status Start(bool converge) {
    return StartWarden(base::Context::Background(), converge, sc_, programs_, log_.log());
  }
  bool Exists(const std::string& rel) { return std::filesystem::exists(dir_.Path(rel)); }

  testing::TempDir dir_;
  WardenPrograms programs_{dir_.Path("agent/pelmor-agent.exe"),
                           dir_.Path("warden/pelmor-warden.exe")};
  testing::FakeServiceControl sc_;
  testing::LogCapture log_;
};

TEST_F(StartWardenTest, ARunningWardenIsLeftAlone) {
  Script({kRunning});
  dir_.WriteFile("warden/pelmor-warden.exe.prev", "older");
  EXPECT_TRUE(Start(true));
  EXPECT_TRUE(sc_.Calls().empty());
  EXPECT_TRUE(Exists("warden/pelmor-warden.exe.prev"));
}

TEST_F(StartWardenTest, AnInterruptedSwapIsRecoveredFirst) {
  std::filesystem::rename(dir_.Path("warden/pelmor-warden.exe"),
                          dir_.Path("warden/pelmor-warden.exe.prev"));
  EXPECT_TRUE(Start(false));
  EXPECT_EQ(dir_.ReadFile("warden/pelmor-warden.exe"), "agent v1");
  EXPECT_FALSE(Exists("warden/pelmor-warden.exe.prev"));

  dir_.WriteFile("warden/pelmor-warden.exe.prev", "older");
  Script({kStopped, kRunning});
  EXPECT_TRUE(Start(false));
  EXPECT_FALSE(Exists("warden/pelmor-warden.exe.prev"));
  EXPECT_EQ(dir_.ReadFile("warden/pelmor-warden.exe"), "agent v1");
  EXPECT_EQ(sc_.Calls(), (std::vector<std::string>{"start pelmor-warden", "start pelmor-warden"}));
}

TEST_F(StartWardenTest, AnEqualCopyStartsWithoutASwap) {
  dir_.WriteFile("warden/pelmor-warden.exe", "agent v2");
  EXPECT_TRUE(Start(true));
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_EQ(sc_.Calls(), std::vector<std::string>{"start pelmor-warden"});
}

TEST_F(StartWardenTest, AnOlderCopyIsReplaced) {
  EXPECT_TRUE(Start(true));
  EXPECT_EQ(dir_.ReadFile("warden/pelmor-warden.exe"), "agent v2");
  EXPECT_FALSE(Exists("warden/pelmor-warden.exe.prev"));
  EXPECT_FALSE(Exists("warden/pelmor-warden.exe.next"));
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{
                              "update: the warden is a copy of an older agent; replacing it"});
  EXPECT_EQ(std::filesystem::status(dir_.Path("warden/pelmor-warden.exe")).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms(0755));
}

TEST_F(StartWardenTest, ANewCopyThatDoesNotStartIsRolledBack) {
  // The new program dies while starting; the service manager's recovery starts it again, so the
  // roll-back finds it starting and stops it; the old program then starts.
  Script({kStopped, kFailedStart, {.state = ServiceStatus::kStartPending}, kStopped, kRunning});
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
