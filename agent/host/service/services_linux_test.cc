// The services' Linux cases: the service manager's programs (the install's agent and warden under
// the data folder) and the beat event, a FIFO in the run folder.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "agent/host/service/services.h"
#include "testing/log_capture.h"
#include "testing/platform/fake_service_host.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

TEST(ServicesTest, WithoutItsLogFileTheWardenLogsWhereTheConsoleDoes) {
  testing::TempDir dir;
  dir.WriteFile("data/log", "a file where the log folder goes");
  const DataFolder folder = DataFolder::Linux(dir.Path("data"));
  testing::FakeServiceHost warden;
  warden.SetService("pelmor-warden");
  testing::LogCapture console;
  std::ostringstream err;
  // No beat event can be opened in a data folder without a run folder: the watch ends by itself.
  dir.WriteFile("data/run", "not a folder");
  EXPECT_EQ(runWarden(warden, folder, std::chrono::milliseconds(10), err, console.log()), 0);
  EXPECT_EQ(warden.Reports().back().win32_exit_code, 1u);
  ASSERT_EQ(console.Lines().size(), 1u);
  EXPECT_TRUE(console.Lines()[0].starts_with("warden: the beat event: ")) << console.Lines()[0];
}

TEST(ServicesTest, TheInstallsServicePrograms) {
  const DataFolder folder = DataFolder::Linux("/var/lib/pelmor-host");
  auto programs = hostServicePrograms(folder);
  ASSERT_EQ(programs.size(), 2u);
  EXPECT_EQ(programs.at("pelmor-agent").argv,
            (std::vector<std::string>{"/var/lib/pelmor-host/agent/pelmor-agent.exe", "run"}));
  EXPECT_EQ(programs.at("pelmor-warden").argv,
            (std::vector<std::string>{"/var/lib/pelmor-host/warden/pelmor-warden.exe", "-warden"}));
  EXPECT_TRUE(programs.at("pelmor-agent").reports_status);
  EXPECT_TRUE(programs.at("pelmor-warden").reports_status);
  EXPECT_EQ(serviceRunFolder(folder), "/var/lib/pelmor-host/run");
}

}  // namespace
}  // namespace pelmor::host
