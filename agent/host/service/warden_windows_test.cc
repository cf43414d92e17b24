// The warden against the real service manager: a test service in the agent's place that runs
// but never beats is ended by the warden's watch. Its end is asserted by its process (the
// handle signalled, exit code 1), not by the service's state, which Wine 8 keeps at running after
// a kill; the restart that the service's failure actions then make is Windows' own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agent/host/core/named_beat_event.h"
#include "agent/host/service/warden.h"
#include "agent/platform/scm_service_control.h"
#include "base/win32.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/test_service.h"

// windows.h names StartServiceW so; ours is platform::StartService.
#undef StartService

namespace pelmor::host {
namespace {

using namespace std::chrono_literals;

TEST(WindowsWardenTest, AWedgedAgentIsEndedThroughTheServiceManager) {
  testing::TempDir dir;
  // A name of this test's own: a service ended here stays registered in Wine's service manager
  // until it restarts.
  const std::string name = fmt::format("pelmor-test-{}-agent", ::GetCurrentProcessId());
  testing::TestService agent(name, dir.path());
  ASSERT_TRUE(agent.ok());
  dir.WriteFile("ready", "");
  platform::ScmServiceControl services;
  ASSERT_TRUE(platform::StartService(base::Context::Background(), services, name));
  auto opened = services.Open(name, platform::ServiceAccess::kQuery);
  ASSERT_TRUE(opened);
  const uint32_t pid = (*opened)->Query()->process_id;
  ASSERT_NE(pid, 0u);
  base::win32::UniqueHandle process(
      ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  ASSERT_TRUE(process.valid());

  // An event of this test's own: the agent's name is machine-wide.
  auto event =
      OpenNamedBeatEvent(fmt::format("Global\\pelmor-test-warden-{}", ::GetCurrentProcessId()));
  ASSERT_TRUE(event) << event.error().message();
  testing::FakeClock clock;
  testing::LogCapture log;
  WardenWatch watch(**event, services, log.log(), clock, kBeatTick, name);

  // An agent that beats is never ended.
  for (int i = 0; i < 2 * kWardenAfter; ++i) {
    ASSERT_TRUE((*event)->Signal());
    watch.check();
    clock.Advance(kBeatTick);
  }
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(::WaitForSingleObject(process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // Silent, it is ended at the limit.
  for (int i = 0; i < kWardenAfter; ++i) {
    watch.check();
    clock.Advance(kBeatTick);
  }
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0],
            fmt::format("warden: no beat from {} for 5 checks (33s) -- ending process {} for the "
                        "service manager to restart",
                        name, pid));
  ASSERT_EQ(::WaitForSingleObject(process.get(), 20000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 0;
  ASSERT_TRUE(::GetExitCodeProcess(process.get(), &code));
  EXPECT_EQ(code, 1u);
}

}  // namespace
}  // namespace pelmor::host
