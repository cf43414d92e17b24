// The service control and the service host together, through the real service manager: a test
// service of our own (testing::TestService, on the Windows service host) driven through files in
// a folder.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "agent/platform/scm_service_control.h"
#include "agent/platform/scm_service_host.h"
#include "base/parse_int.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/win32.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/test_service.h"

// windows.h names StartServiceW so; ours is platform::StartService.
#undef StartService

namespace pelmor::platform {
namespace {

using namespace std::chrono_literals;

// Polls until `done` holds; false after 20 s.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

class ScmServiceTest : public ::testing::Test {
 protected:
  // Registers the test service `what` of this process; it starts on demand.
  void Register(std::string_view what) {
    name_ = fmt::format("pelmor-test-{}-{}", ::GetCurrentProcessId(), what);
    service_ = std::make_unique<testing::TestService>(name_, dir_.path());
    ASSERT_TRUE(service_->ok());
  }

  void TearDown() override {
    if (!service_) return;
    dir_.WriteFile("release", "");
    // A service whose process was ended takes no stop any more (and Wine's manager never sees
    // it stop): it is only deleted.
    if (!ended_) {
      (void)StopService(base::Context::Background(), control_, name_, 10s, base::Logf::Discard());
    }
    service_.reset();
  }

  ServiceStatus Query() {
    auto service = control_.Open(name_, ServiceAccess::kQuery);
    EXPECT_TRUE(service) << service.error().message();
    if (!service) return {};
    base::Result<ServiceStatus> status = (*service)->Query();
    EXPECT_TRUE(status) << status.error().message();
    return status ? *status : ServiceStatus{};
  }

  // The number in a file the service wrote, 0 until it is there.
  uint32_t Written(std::string_view file) {
    base::Result<std::string> text = base::ReadFile(dir_.Path(file));
    if (!text) return 0;
    return static_cast<uint32_t>(base::ParseUint64(*text).value_or(0));
  }

  testing::TempDir dir_;
  ScmServiceControl control_;
  std::string name_;
  std::unique_ptr<testing::TestService> service_;
  bool ended_ = false;
};

TEST_F(ScmServiceTest, StartPendingRunningStopPendingStoppedWithItsExitCode) {
  Register("cycle");
  auto service = control_.Open(name_, ServiceAccess::kStart);
  ASSERT_TRUE(service) << service.error().message();
  ASSERT_TRUE((*service)->Start());

  // Start-pending until it says it is ready, its checkpoint rising meanwhile.
  ASSERT_TRUE(Eventually([&] { return Query().check_point >= 3; }));
  ServiceStatus starting = Query();
  EXPECT_EQ(starting.state, ServiceStatus::kStartPending);
  EXPECT_EQ(starting.wait_hint, 60000u);
  EXPECT_EQ(starting.controls_accepted, 0u);
  ASSERT_TRUE(Eventually([&] { return Written("pid") != 0; }));
  EXPECT_EQ(starting.process_id, Written("pid"));
  EXPECT_EQ(dir_.ReadFile("is-service"), "yes");
  EXPECT_TRUE(ServiceNotStopped(control_, name_));

  dir_.WriteFile("ready", "");
  ASSERT_TRUE(Eventually([&] { return Query().state == ServiceStatus::kRunning; }));
  ServiceStatus running = Query();
  EXPECT_EQ(running.controls_accepted, kAcceptStop);
  EXPECT_EQ(running.check_point, 0u);
  EXPECT_EQ(running.process_id, Written("pid"));
  EXPECT_EQ(*ServiceRunning(control_, name_), true);
  EXPECT_EQ(*ServiceStopped(control_, name_), false);
  EXPECT_TRUE(ServiceNotStopped(control_, name_));

  // A second start is the service manager's 1056, and counts as started.
  base::Status again = (*service)->Start();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrServiceAlreadyRunning));
  EXPECT_EQ(again.error().message(), "An instance of the service is already running.");
  EXPECT_TRUE(StartService(base::Context::Background(), control_, name_));

  // A query right is not a stop right.
  auto query_only = control_.Open(name_, ServiceAccess::kQuery);
  ASSERT_TRUE(query_only);
  base::Status refused = (*query_only)->SendStop();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrServiceAccessDenied));

  auto all = control_.Open(name_, ServiceAccess::kAll);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_TRUE((*all)->SendStop());
  ASSERT_TRUE(Eventually([&] { return Query().state == ServiceStatus::kStopPending; }));
  EXPECT_EQ(Query().check_point, 1u);
  EXPECT_EQ(Query().wait_hint, 20000u);

  dir_.WriteFile("release", "");
  ASSERT_TRUE(Eventually([&] { return Query().state == ServiceStatus::kStopped; }));
  ServiceStatus stopped = Query();
  EXPECT_EQ(stopped.win32_exit_code, 0u);
  EXPECT_EQ(stopped.service_exit_code, 0u);
  EXPECT_EQ(*ServiceStopped(control_, name_), true);
  EXPECT_EQ(*ServiceRunning(control_, name_), false);
  EXPECT_FALSE(ServiceNotStopped(control_, name_));
  EXPECT_EQ(dir_.ReadFile("requests"), "stop\n");
}

TEST_F(ScmServiceTest, StartAndStopWaitAndAnExitCodeIsNotACleanStop) {
  Register("code");
  dir_.WriteFile("exit-code", "3");
  dir_.WriteFile("ready", "");
  ASSERT_TRUE(StartService(base::Context::Background(), control_, name_));
  EXPECT_EQ(Query().state, ServiceStatus::kRunning);
  dir_.WriteFile("release", "");
  testing::LogCapture log;
  ASSERT_TRUE(StopService(base::Context::Background(), control_, name_, 20s, log.log()));
  EXPECT_TRUE(log.Lines().empty());
  ServiceStatus stopped = Query();
  EXPECT_EQ(stopped.state, ServiceStatus::kStopped);
  EXPECT_EQ(stopped.win32_exit_code, 3u);
  EXPECT_EQ(*ServiceStopped(control_, name_), false);
  // Stopping a stopped service sends nothing and succeeds.
  EXPECT_TRUE(StopService(base::Context::Background(), control_, name_, 20s, log.log()));
  EXPECT_TRUE(log.Lines().empty());
}

// The process is asserted ending with exit code 1, not the service's state: Wine 8 keeps a
// service whose process was killed at running.
TEST_F(ScmServiceTest, EndProcessEndsAServicesProcessOnly) {
  Register("end");
  auto service = control_.Open(name_, ServiceAccess::kStart);
  ASSERT_TRUE(service);
  ASSERT_TRUE((*service)->Start());
  ASSERT_TRUE(Eventually([&] { return Written("pid") != 0 && Query().process_id != 0; }));
  const uint32_t pid = Query().process_id;
  EXPECT_EQ(pid, Written("pid"));
  base::win32::UniqueHandle process(
      ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  ASSERT_TRUE(process.valid());

  // This test's own process is nobody's service.
  base::Status refused = control_.EndProcess(::GetCurrentProcessId());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no such process");

  ended_ = true;
  ASSERT_TRUE(control_.EndProcess(pid));
  ASSERT_EQ(::WaitForSingleObject(process.get(), 20000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(::GetExitCodeProcess(process.get(), &code));
  EXPECT_EQ(code, 1u);
}

TEST_F(ScmServiceTest, UnknownServicesAndProcesses) {
  const std::string name = fmt::format("pelmor-test-{}-none", ::GetCurrentProcessId());
  auto missing = control_.Open(name, ServiceAccess::kQuery);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrServiceDoesNotExist));
  EXPECT_EQ(missing.error().message(),
            "open " + name + ": The specified service does not exist as an installed service.");
  base::Result<bool> running = ServiceRunning(control_, name);
  ASSERT_FALSE(running);
  EXPECT_TRUE(running.error().Is(kErrServiceDoesNotExist));
  EXPECT_FALSE(ServiceNotStopped(control_, name));
  auto bad = control_.Open(std::string("a\0b", 3), ServiceAccess::kQuery);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid argument");
}

// A process the service manager did not start is no service's, registered or not (the service
// of the cycle above knows itself as its service).
TEST_F(ScmServiceTest, AConsoleProcessIsNoService) {
  Register("console");
  ScmServiceHost host;
  EXPECT_FALSE(host.IsService(name_));
  EXPECT_FALSE(host.IsService(name_ + "-none"));
}

// Wine 8's power requests are stubs that answer ERROR_CALL_NOT_IMPLEMENTED.
TEST(WineScmServiceHostTest, KeepAwakeIsRefusedWithWinesAnswer) {
  base::Status held = ScmServiceHost().HoldAwake();
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "PowerCreateRequest: function not implemented");
}

TEST(WindowsOnlyScmServiceHostTest, KeepAwakeIsHeld) {
  base::Status held = ScmServiceHost().HoldAwake();
  ASSERT_TRUE(held) << held.error().message();
  // The request is listed by the power manager while this process lives.
  base::RunResult requests = base::Run(base::Context::Background(), {"powercfg.exe", "/requests"});
  EXPECT_NE(requests.output.find(std::string(kKeepAwakeReason)), std::string::npos)
      << requests.output;
}

}  // namespace
}  // namespace pelmor::platform
