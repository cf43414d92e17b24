/*
 * Checks the Linux host against files in a temporary folder: made-up cgroup texts decide whether
 * the process counts as a service, and a small handler run through Dispatch shows what is left in
 * the status file.
 */
#include <gtest/gtest.h>

#include "agent/platform/linux_service_control.h"
#include "agent/platform/service_host.h"
#include "testing/temp_dir.h"

namespace pelmor::platform {
namespace {

TEST(LinuxServiceHostTest, AServiceIsAProcessInTheUnitOfItsName) {
  testing::TempDir dir;
  struct Case {
    std::string cgroup;
    // Whether the text should make this process the service "pelmor-agent".
    bool agent;
  } cases[] = {
      {"0::/pelmor-0123456789ab/pelmor-agent.service\n", true},
      {"12:memory:/x\n0::/pelmor/pelmor-agent.service\n", true},
      {"0::/pelmor/pelmor-warden.service\n", false},
      {"0::/pelmor/not-pelmor-agent.service\n", false},
      {"0::/user.slice/session-3.scope\n", false},
      {"1:name=systemd:/pelmor/pelmor-agent.service\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    dir.WriteFile("cgroup", c.cgroup);
    LinuxServiceHost host(dir.Path("run"), dir.Path("cgroup"));
    EXPECT_EQ(host.IsService("pelmor-agent"), c.agent) << c.cgroup;
  }
  // A cgroup file that cannot be read answers no rather than an error.
  EXPECT_FALSE(LinuxServiceHost(dir.Path("run"), dir.Path("missing")).IsService("pelmor-agent"));
  // A test binary is no service.
  EXPECT_FALSE(LinuxServiceHost(dir.Path("run")).IsService("pelmor-agent"));
}

// Reports the handler's states and its end into the status file that LinuxServiceControl reads.
class Reporter final : public ServiceHandler {
 public:
  uint32_t Execute(ServiceSession& session) override {
    session.Report({.state = ServiceStatus::kStopPending, .check_point = 3, .wait_hint = 20'000});
    return 1067;
  }
};

TEST(LinuxServiceHostTest, DispatchReportsTheEndWithTheExitCode) {
  testing::TempDir dir;
  LinuxServiceHost host(dir.Path("run"), dir.Path("cgroup"));
  Reporter handler;
  ASSERT_TRUE(host.Dispatch("svc", handler));
  // The stopped record has replaced the stop-pending one. It carries the 1067 that Execute
  // returned and this process's id, which the handler never set.
  EXPECT_EQ(dir.ReadFile("run/svc.status"), fmt::format("1 {} 1067 0\n", ::getpid()));
  EXPECT_FALSE(host.HoldAwake());
}

}  // namespace
}  // namespace pelmor::platform
