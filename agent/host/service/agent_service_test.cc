/*
 * Drives the agent and warden services through a fake service host and checks the reports, exit
 * codes and log lines that come out. The fixture runs the agent service on a second thread, so its
 * tests wait for a report before sending the request that depends on it. The last three tests call
 * Dispatch on the test's own thread, because their run ends by itself or their requests are queued
 * beforehand.
 */
#include "agent/host/service/agent_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "agent/host/doors/dispatch.h"
#include "agent/host/service/warden_service.h"
#include "agent/platform/qmp.h"
#include "testing/log_capture.h"
#include "testing/platform/fake_service_host.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using namespace std::chrono_literals;
using platform::ChangeRequest;
using platform::ServiceCommand;
using platform::ServiceStatus;

// Accepted only while running; the start-pending and stop-pending reports checked below accept no
// controls.
constexpr uint32_t kRunningControls =
    platform::kAcceptStop | platform::kAcceptPowerEvent | platform::kAcceptPreShutdown;

bool Is(const ServiceStatus& st, uint32_t state, uint32_t controls, uint32_t check_point,
        uint32_t wait_hint) {
  return st.state == state && st.controls_accepted == controls && st.check_point == check_point &&
         st.wait_hint == wait_hint;
}

// The agent service on the fake host, with a run that ends only when its context ends (after
// `linger`, as a run that finishes an act first), and a readiness the test raises.
class AgentServiceTest : public ::testing::Test {
 protected:
  // Anything the service takes from the fixture, such as `shutdown_` or a scripted host failure,
  // has to be set before this call, since the new thread reads it at once.
  void Start(base::Duration linger = 0s) {
    linger_ = linger;
    thread_ = std::thread([this] {
      agentService service({.host = host_,
                            .run_host = [this](const base::Context& ctx) { return Run(ctx); },
                            .readied = readied_.first,
                            .qmp_sock = dir_.Path("qmp.sock"),
                            .shutdown_guest = shutdown_,
                            .logf = log_.log(),
                            .checkpoint_every = 50ms});
      dispatched_ = host_.Dispatch("pelmor-agent", service);
    });
  }
  // Stands in for the agent's run. It records whether the context ended for a machine shutdown
  // before it lingers, so the flag is settled by the time the service has stopped.
  base::Status Run(const base::Context& ctx) {
    ctx.Wait();
    shutting_down_ = shuttingDown(ctx);
    std::this_thread::sleep_for(linger_);
    return run_result_;
  }
  // The service's end: its final report.
  ServiceStatus Stopped() {
    // After the join nothing else writes the reports, the log or the flags, so a test can read
    // them freely. It also leaves TearDown nothing to do.
    thread_.join();
    EXPECT_TRUE(dispatched_);
    std::vector<ServiceStatus> reports = host_.Reports();
    EXPECT_EQ(reports.back().state, ServiceStatus::kStopped);
    return reports.back();
  }
  bool Reported(std::function<bool(const ServiceStatus&)> want) {
    return host_.WaitForReport(want, 10s);
  }
  void TearDown() override {
    // A failed ASSERT leaves the test early with the service still running. Destroying a joinable
    // std::thread would terminate the whole program, so it is stopped and joined here.
    if (thread_.joinable()) {
      host_.Send({ServiceCommand::kStop});
      thread_.join();
    }
  }

  testing::TempDir dir_;
  testing::FakeServiceHost host_;
  testing::LogCapture log_;
  std::pair<base::Context, base::CancelFunc> readied_ =
      base::WithCancel(base::Context::Background());
  ShutdownGuest shutdown_ = platform::ShutdownVM;
  base::Duration linger_{};
  base::Status run_result_;
  std::atomic<bool> shutting_down_{false};
  base::Status dispatched_;
  std::thread thread_;
};

TEST_F(AgentServiceTest, StartPendingUntilReadyThenRunningAndAStopLeavesTheGuest) {
  host_.FailHoldAwake(base::Error("no power manager"));
  // With a checkpoint every 50 ms, a linger of 300 ms leaves room for about six, enough to reach
  // the third and still interrogate during the stop.
  Start(300ms);
  ASSERT_TRUE(Reported([](auto& st) { return st.state == ServiceStatus::kStartPending; }));
  EXPECT_TRUE(Is(host_.Reports()[0], ServiceStatus::kStartPending, 0, 0, 60'000));
  // Before readiness an interrogate repeats the start-pending status, which makes it the second
  // report.
  host_.Send({ServiceCommand::kInterrogate});
  ASSERT_TRUE(host_.WaitForReports(2, 10s));
  EXPECT_EQ(host_.Reports()[1].state, ServiceStatus::kStartPending);

  readied_.second();
  ASSERT_TRUE(Reported([](auto& st) { return st.state == ServiceStatus::kRunning; }));
  EXPECT_TRUE(Is(host_.Reports().back(), ServiceStatus::kRunning, kRunningControls, 0, 0));

  // Two stops: the second, and an interrogate, arrive while the first is being handled.
  host_.Send({ServiceCommand::kStop});
  host_.Send({ServiceCommand::kStop});
  // The third checkpoint proves that the stop is under way and the run has not yet returned.
  ASSERT_TRUE(Reported([](auto& st) { return st.check_point >= 3; }));
  host_.Send({ServiceCommand::kInterrogate});
  const ServiceStatus end = Stopped();
  EXPECT_EQ(end.win32_exit_code, 0u);
  EXPECT_FALSE(shutting_down_);

  // Stop-pending from checkpoint 1, rising by one; an interrogate repeats the current one.
  std::vector<uint32_t> points;
  for (const ServiceStatus& st : host_.Reports()) {
    if (st.state != ServiceStatus::kStopPending) continue;
    EXPECT_TRUE(Is(st, ServiceStatus::kStopPending, 0, st.check_point, 20'000));
    points.push_back(st.check_point);
  }
  ASSERT_GE(points.size(), 3u);
  EXPECT_EQ(points[0], 1u);
  for (size_t i = 1; i < points.size(); ++i) {
    // Points 1, 2, 3, 3, 4 pass, the repeated 3 being the answer to the interrogate; a skip from 1
    // to 3 or a fall back to 1 would fail.
    EXPECT_TRUE(points[i] == points[i - 1] || points[i] == points[i - 1] + 1) << i;
  }
  // The comparison is exact, so it also shows that the second stop logged nothing.
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "service: cannot hold the machine awake, it may sleep while serving: "
                              "no power manager",
                              "service: stop -- the guest keeps running for the next agent to "
                              "re-adopt"}));
}

// Readiness is never raised here, so stop-pending must follow start-pending directly, with no
// running report between them.
TEST_F(AgentServiceTest, AStopWhileStartPendingIsAStop) {
  Start();
  ASSERT_TRUE(Reported([](auto& st) { return st.state == ServiceStatus::kStartPending; }));
  host_.Send({ServiceCommand::kStop});
  EXPECT_EQ(Stopped().win32_exit_code, 0u);
  for (const ServiceStatus& st : host_.Reports()) EXPECT_NE(st.state, ServiceStatus::kRunning);
  EXPECT_EQ(host_.Reports()[1].state, ServiceStatus::kStopPending);
  EXPECT_FALSE(shutting_down_);
}

TEST_F(AgentServiceTest, PreShutdownEndsTheRunWithTheShutdownCause) {
  Start();
  readied_.second();
  ASSERT_TRUE(Reported([](auto& st) { return st.state == ServiceStatus::kRunning; }));
  host_.Send({ServiceCommand::kPreShutdown});
  EXPECT_EQ(Stopped().win32_exit_code, 0u);
  // Set from the context's cause, and the only thing besides the log line that sets this end apart
  // from a plain stop.
  EXPECT_TRUE(shutting_down_);
  EXPECT_EQ(log_.Lines().back(),
            "service: the machine is shutting down -- powering the guest off cleanly");
}

TEST_F(AgentServiceTest, AResumeWithoutAGuestLogsOnlyTheResume) {
  Start();
  readied_.second();
  ASSERT_TRUE(Reported([](auto& st) { return st.state == ServiceStatus::kRunning; }));
  // Another power event is ignored; the resume finds no QMP monitor, which is no error.
  host_.Send({ServiceCommand::kPowerEvent, 10});
  host_.Send({ServiceCommand::kPowerEvent, platform::kPowerResumeAutomatic});
  host_.Send({ServiceCommand::kOther});
  host_.Send({ServiceCommand::kStop});
  EXPECT_EQ(Stopped().win32_exit_code, 0u);
  const std::vector<std::string> lines = log_.Lines();
  // Two lines exactly: the event 10 and the unknown command leave no trace, and neither does the
  // resume task, which uses the real ShutdownVM on a path with no monitor.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "service: the machine resumed -- restarting the guest cleanly");
  EXPECT_EQ(lines[1], "service: stop -- the guest keeps running for the next agent to re-adopt");
}

TEST_F(AgentServiceTest, AResumeWhoseGuestStaysUpLogsTheFailure) {
  std::atomic<int> asked{0};
  std::promise<void> called;
  shutdown_ = [&](const base::Context& ctx, const std::string& sock, base::Duration grace) {
    // Only the first call fulfils the promise, because a second set_value would throw. The count
    // is checked at the end instead.
    if (++asked == 1) called.set_value();
    EXPECT_EQ(sock, dir_.Path("qmp.sock"));
    EXPECT_EQ(grace, 60s);
    // The deadline comes from the resume task's own bound, as the run's context has none.
    EXPECT_TRUE(ctx.Deadline().has_value());
    return base::Status(
        base::Fail(base::Errorf("platform: guest at {} still running 1m0s after "
                                "the power button",
                                sock)));
  };
  Start();
  // Sent without raising readiness: a resume is acted on while the service is still start-pending.
  host_.Send({ServiceCommand::kPowerEvent, platform::kPowerResumeAutomatic});
  // Waiting for the call keeps the stop from cancelling the run before the resume task has begun.
  ASSERT_EQ(called.get_future().wait_for(10s), std::future_status::ready);
  host_.Send({ServiceCommand::kStop});
  // Execute waits for its tasks before returning, so the failure line is in the log once this is
  // done.
  Stopped();
  EXPECT_EQ(asked, 1);
  // The resume task runs beside the stop: its line comes before or after the stop's.
  EXPECT_THAT(
      log_.Lines(),
      ::testing::Contains("service: guest shutdown after resume: platform: guest at " +
                          dir_.Path("qmp.sock") + " still running 1m0s after the power button"));
}

TEST_F(AgentServiceTest, ARunThatEndsByItselfEndsTheService) {
  struct Case {
    base::Status result;
    uint32_t code;
    std::string line;
  };
  // The run returns at once without looking at its context and no request is sent, so its result
  // alone decides the exit code: success gives 0 and no log line, an error gives 1 and one line.
  for (const Case& c :
       {Case{{}, 0, ""}, Case{base::Fail(base::Error("host: launch guest: no image")), 1,
                              "host agent: host: launch guest: no image"}}) {
    testing::FakeServiceHost host;
    testing::LogCapture log;
    agentService service({.host = host,
                          .run_host = [&](const base::Context&) { return c.result; },
                          .readied = readied_.first,
                          .qmp_sock = "",
                          .shutdown_guest = shutdown_,
                          .logf = log.log()});
    // Blocks until the service has ended, so the reports below are complete.
    ASSERT_TRUE(host.Dispatch("pelmor-agent", service));
    EXPECT_EQ(host.Reports().back().state, ServiceStatus::kStopped);
    EXPECT_EQ(host.Reports().back().win32_exit_code, c.code);
    EXPECT_EQ(log.Lines(),
              c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    EXPECT_EQ(host.HoldAwakeCalls(), 1);
  }
}

TEST(WardenServiceTest, RunningAtOnceAndAStopOrShutdownEndsTheWatch) {
  for (ServiceCommand end : {ServiceCommand::kStop, ServiceCommand::kShutdown}) {
    testing::FakeServiceHost host;
    testing::LogCapture log;
    std::atomic<bool> watched_to_the_end{false};
    wardenService service(
        [&](const base::Context& ctx) {
          ctx.Wait();
          watched_to_the_end = true;
          return base::Status();
        },
        log.log());
    // Queued before Dispatch, which fixes the order in which they are handled and so the exact
    // reports.
    host.Send({ServiceCommand::kInterrogate});
    host.Send({ServiceCommand::kPreShutdown});  // not the warden's
    host.Send({end});
    ASSERT_TRUE(host.Dispatch("pelmor-warden", service));
    std::vector<ServiceStatus> r = host.Reports();
    // Running, the same again for the interrogate, stop-pending and stopped. The pre-shutdown adds
    // none.
    ASSERT_EQ(r.size(), 4u);
    const uint32_t controls = platform::kAcceptStop | platform::kAcceptShutdown;
    EXPECT_TRUE(Is(r[0], ServiceStatus::kRunning, controls, 0, 0));
    EXPECT_TRUE(Is(r[1], ServiceStatus::kRunning, controls, 0, 0));
    EXPECT_TRUE(Is(r[2], ServiceStatus::kStopPending, 0, 0, 0));
    EXPECT_EQ(r[3].state, ServiceStatus::kStopped);
    EXPECT_EQ(r[3].win32_exit_code, 0u);
    // Set only after the watch's context has ended, so it shows that the service cancelled the
    // watch and let it finish.
    EXPECT_TRUE(watched_to_the_end);
    EXPECT_TRUE(log.Lines().empty());
  }
}

// No request is sent here either: the watch's error alone ends the service, with code 1 and the
// error logged behind a "warden: " prefix.
TEST(WardenServiceTest, AWatchThatEndsByItselfEndsTheServiceWithOne) {
  testing::FakeServiceHost host;
  testing::LogCapture log;
  wardenService service(
      [](const base::Context&) {
        return base::Status(base::Fail(base::Error("the beat event: Access is denied.")));
      },
      log.log());
  ASSERT_TRUE(host.Dispatch("pelmor-warden", service));
  EXPECT_EQ(host.Reports().back().win32_exit_code, 1u);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"warden: the beat event: Access is denied."});
}

}  // namespace
}  // namespace pelmor::host
