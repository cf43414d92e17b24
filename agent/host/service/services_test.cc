/*
 * Checks how the agent's and the warden's entry points behave around a fake service host: not
 * running as a service, failing to dispatch, and choosing between the capped log and the console.
 * The data folder is temporary, so the log files can be read back from data/log. The last test
 * covers beatTick, which sets the warden's checking interval from the environment.
 */
#include "agent/host/service/services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "agent/host/core/beat.h"
#include "testing/log_capture.h"
#include "testing/platform/fake_service_host.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using ::testing::EndsWith;

// The fake host is given no service name, so IsService says no. Both entry points must then leave
// without starting the run or reporting a status; only the warden prints a line and returns 2.
TEST(ServicesTest, OutsideTheServiceManagerNeitherFaceRuns) {
  testing::TempDir dir;
  const DataFolder folder = DataFolder::Linux(dir.Path("data"));
  testing::FakeServiceHost host;
  testing::LogCapture log;
  bool ran = false;
  EXPECT_FALSE(runService(
      host, folder,
      [&](const base::Context&, const base::Logf&) {
        ran = true;
        return base::Status();
      },
      log.log()));
  std::ostringstream err;
  EXPECT_EQ(runWarden(host, folder, kBeatTick, err, log.log()), 2);
  EXPECT_EQ(err.str(), "pelmor: -warden runs only as the pelmor-warden service\n");
  EXPECT_FALSE(ran);
  EXPECT_TRUE(host.Reports().empty());
}

TEST(ServicesTest, ADispatcherFailureIsLoggedToTheCappedLog) {
  testing::TempDir dir;
  const DataFolder folder = DataFolder::Linux(dir.Path("data"));
  testing::LogCapture console;
  testing::FakeServiceHost agent;
  agent.SetService("pelmor-agent");
  agent.FailDispatch(
      base::Error("The service process could not connect to the service controller."));
  // Still true although the dispatch failed: the process was the service, and the error goes to
  // its log.
  EXPECT_TRUE(runService(
      agent, folder, [](const base::Context&, const base::Logf&) { return base::Status(); },
      console.log()));
  // Only the end is compared, because the capped log puts text of its own before each line.
  EXPECT_THAT(dir.ReadFile("data/log/pelmor-agent.log"),
              EndsWith(" service: The service process could not connect to the service "
                       "controller.\n"));

  testing::FakeServiceHost warden;
  warden.SetService("pelmor-warden");
  warden.FailDispatch(base::Error("gone"));
  std::ostringstream err;
  EXPECT_EQ(runWarden(warden, folder, kBeatTick, err, console.log()), 1);
  EXPECT_THAT(dir.ReadFile("data/log/pelmor-warden.log"), EndsWith(" warden service: gone\n"));
  // The console is a fallback for a log that cannot be opened, so it stays empty when both logs
  // open.
  EXPECT_TRUE(console.Lines().empty());
}

// A run in a console logs where the service does as well, so `pelmor logs` has it; a log folder
// that cannot be made leaves the console alone, saying so.
TEST(ServicesTest, AConsoleRunWritesTheServicesLogToo) {
  testing::TempDir dir;
  const DataFolder folder = DataFolder::Linux(dir.Path("data"));
  testing::LogCapture console;
  // The arguments are already formatted when the line reaches the two logs, so both get the same
  // text.
  consoleRunLog(folder, console.log())("CONVERGED node={}", "n1");
  EXPECT_EQ(console.Lines(), std::vector<std::string>{"CONVERGED node=n1"});
  EXPECT_THAT(dir.ReadFile("data/log/pelmor-agent.log"), EndsWith(" CONVERGED node=n1\n"));

  testing::TempDir bad;
  // A plain file at the log folder's path makes opening the log fail.
  bad.WriteFile("data/log", "a file where the log folder goes");
  testing::LogCapture alone;
  consoleRunLog(DataFolder::Linux(bad.Path("data")), alone.log())("CONVERGED");
  // The notice comes first, while consoleRunLog builds the logger, and the line itself follows.
  ASSERT_EQ(alone.Lines().size(), 2u);
  EXPECT_TRUE(alone.Lines()[0].starts_with("host agent: ")) << alone.Lines()[0];
  EXPECT_THAT(alone.Lines()[0], EndsWith("; this run logs to the console only"));
  EXPECT_EQ(alone.Lines()[1], "CONVERGED");
}

// A positive duration such as "150ms" is taken as given. Unset, empty, zero, negative and
// unreadable values all fall back to kBeatTick, so a bad setting cannot make the tick zero or
// negative.
TEST(BeatTickTest, TheRealTickUnlessTheEnvironmentShortensIt) {
  struct Case {
    std::optional<std::string> value;
    base::Duration want;
  } cases[] = {{std::nullopt, kBeatTick},
               {"", kBeatTick},
               {"2s", std::chrono::seconds(2)},
               {"150ms", std::chrono::milliseconds(150)},
               {"0s", kBeatTick},
               {"-1s", kBeatTick},
               {"soon", kBeatTick}};
  for (const Case& c : cases) {
    // A map serves as the environment, so the process's own variables stay untouched and each case
    // starts with none set.
    MapEnvironment env;
    if (c.value) env.Set("PELMOR_BEAT_TICK", *c.value);
    EXPECT_EQ(beatTick(env), c.want) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace pelmor::host
