/*
 * Runs StartWarden on real files in a temporary directory, with a fake in place of the service
 * manager. The fixture lays out an agent and a warden with different contents, so a converging
 * start swaps them unless a test changes the files first. The tests then look at which program
 * ends up at the warden's path, which side files remain, and which service calls and log lines
 * were made.
 */
#include "agent/host/warden_program.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

// Records starts and stops in order instead of performing them. A start does not set running, so a
// second Start in the same test goes through the whole path again; starts_failing makes that many
// starts fail before the rest succeed.
class FakeServiceControl : public ServiceControl {
 public:
  base::Result<bool> serviceRunning(std::string_view) override { return running; }
  base::Status startService(const base::Context&, std::string_view name) override {
    calls.push_back("start " + std::string(name));
    if (starts_failing > 0) {
      --starts_failing;
      return base::Fail(
          base::Error("start pelmor-warden: it stopped while starting (exit code 1)"));
    }
    return {};
  }
  base::Status stopService(const base::Context&, std::string_view name, base::Duration patience,
                           const base::Logf&) override {
    calls.push_back("stop " + std::string(name) + " " + std::to_string(patience.count()));
    return {};
  }
  bool running = false;
  int starts_failing = 0;
  std::vector<std::string> calls;
};

class StartWardenTest : public ::testing::Test {
 protected:
  // "v2" against "v1" makes the digests differ.
  StartWardenTest() {
    dir_.WriteFile("agent/pelmor-agent.exe", "agent v2");
    dir_.WriteFile("warden/pelmor-warden.exe", "agent v1");
  }
  base::Status Start(bool converge) {
    return StartWarden(base::Context::Background(), converge, sc_, programs_, log_.log());
  }
  bool Exists(const std::string& rel) { return std::filesystem::exists(dir_.Path(rel)); }

  testing::TempDir dir_;
  // Built from dir_, which must therefore be declared before it.
  WardenPrograms programs_{dir_.Path("agent/pelmor-agent.exe"),
                           dir_.Path("warden/pelmor-warden.exe")};
  FakeServiceControl sc_;
  testing::LogCapture log_;
};

TEST_F(StartWardenTest, ARunningWardenIsLeftAlone) {
  sc_.running = true;
  // Recovery would delete this file, so its survival shows that the running check comes before any
  // file is touched.
  dir_.WriteFile("warden/pelmor-warden.exe.prev", "older");
  EXPECT_TRUE(Start(true));
  EXPECT_TRUE(sc_.calls.empty());
  EXPECT_TRUE(Exists("warden/pelmor-warden.exe.prev"));
}

TEST_F(StartWardenTest, AnInterruptedSwapIsRecoveredFirst) {
  // The state left by a swap that stopped between its two renames: the old program exists only as
  // ".prev".
  std::filesystem::rename(dir_.Path("warden/pelmor-warden.exe"),
                          dir_.Path("warden/pelmor-warden.exe.prev"));
  EXPECT_TRUE(Start(false));
  EXPECT_EQ(dir_.ReadFile("warden/pelmor-warden.exe"), "agent v1");
  EXPECT_FALSE(Exists("warden/pelmor-warden.exe.prev"));

  // Now both files exist, so "older" must be deleted and not put back over "agent v1".
  dir_.WriteFile("warden/pelmor-warden.exe.prev", "older");
  EXPECT_TRUE(Start(false));
  EXPECT_FALSE(Exists("warden/pelmor-warden.exe.prev"));
  EXPECT_EQ(dir_.ReadFile("warden/pelmor-warden.exe"), "agent v1");
  EXPECT_EQ(sc_.calls, (std::vector<std::string>{"start pelmor-warden", "start pelmor-warden"}));
}

TEST_F(StartWardenTest, AnEqualCopyStartsWithoutASwap) {
  // Equal contents give equal digests, so no swap is logged and the service is started once.
  dir_.WriteFile("warden/pelmor-warden.exe", "agent v2");
  EXPECT_TRUE(Start(true));
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_EQ(sc_.calls, std::vector<std::string>{"start pelmor-warden"});
}

TEST_F(StartWardenTest, AnOlderCopyIsReplaced) {
  EXPECT_TRUE(Start(true));
  EXPECT_EQ(dir_.ReadFile("warden/pelmor-warden.exe"), "agent v2");
  EXPECT_FALSE(Exists("warden/pelmor-warden.exe.prev"));
  EXPECT_FALSE(Exists("warden/pelmor-warden.exe.next"));
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{
                              "update: the warden is a copy of an older agent; replacing it"});
  // The mode was given to the ".next" copy and has to survive the rename into place.
  EXPECT_EQ(std::filesystem::status(dir_.Path("warden/pelmor-warden.exe")).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms(0755));
}

TEST_F(StartWardenTest, ANewCopyThatDoesNotStartIsRolledBack) {
  // Only the first start fails: the new copy is stopped, "agent v1" returns, and the second start
  // succeeds, so the whole call reports success.
  sc_.starts_failing = 1;
  EXPECT_TRUE(Start(true));
  EXPECT_EQ(dir_.ReadFile("warden/pelmor-warden.exe"), "agent v1");
  EXPECT_FALSE(Exists("warden/pelmor-warden.exe.prev"));
  // The 0 is the zero patience that the rollback passes to the stop.
  EXPECT_EQ(sc_.calls, (std::vector<std::string>{"start pelmor-warden", "stop pelmor-warden 0",
                                                 "start pelmor-warden"}));
  EXPECT_EQ(log_.Lines().back(),
            "update: the new warden did not start (start pelmor-warden: it stopped while "
            "starting (exit code 1)); putting the old one back");
}

TEST_F(StartWardenTest, WithoutConvergeTheWardenStartsAsItIs) {
  // The contents still differ, but without converge they are never compared.
  EXPECT_TRUE(Start(false));
  EXPECT_EQ(dir_.ReadFile("warden/pelmor-warden.exe"), "agent v1");
}

TEST_F(StartWardenTest, AnUnreadableAgentStartsTheWardenAsItIs) {
  // Hashing the agent fails at its open, before the swap begins, so the old warden is started and
  // the comparison error is the one line logged.
  std::filesystem::remove(dir_.Path("agent/pelmor-agent.exe"));
  EXPECT_TRUE(Start(true));
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_EQ(log_.Lines()[0], "update: comparing the warden with the agent: open " +
                                 programs_.agent +
                                 ": no such file or directory; starting it as it is");
}

}  // namespace
}  // namespace pelmor::host
