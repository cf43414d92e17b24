/*
 * Runs the stop, start and query helpers and the guest power-off against scripted fakes, so no
 * real service or guest is needed. A test scripts the statuses a service reports in turn, calls
 * the helper with millisecond timings, then checks the result, the control calls sent and the
 * exact log lines. The last status of a script keeps being reported, so a one-entry script stands
 * for a service that never changes. Silence in the log is asserted as well: a line appears only
 * when a helper has to wait for or end a process in these cases.
 */
#include "agent/platform/service_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/platform/fake_service_control.h"
#include "testing/platform/fake_unit_runner.h"

namespace pelmor::platform {
namespace {

using ::testing::ElementsAre;
using testing::FakeServiceControl;

// The defaults describe a service with no process and a clean exit, so a case names only what
// matters to it. For example, state(kStopped, 0, 1067) is a stop with a Win32 exit code, and a
// fourth argument adds the service's own code.
ServiceStatus state(uint32_t s, uint32_t pid = 0, uint32_t win32 = 0, uint32_t specific = 0) {
  ServiceStatus st;
  st.state = s;
  st.process_id = pid;
  st.win32_exit_code = win32;
  st.service_exit_code = specific;
  return st;
}

// The 50ms bounds reappear word for word in the expected errors below ("still starting after
// 50ms"), so changing them here means changing those strings too.
const internal::serviceTimings kFast{std::chrono::milliseconds(1), std::chrono::milliseconds(50),
                                     std::chrono::milliseconds(50)};

TEST(StopService, AlreadyStoppedSendsNothing) {
  FakeServiceControl sc;
  sc.Script("pelmor-agent", {state(ServiceStatus::kStopped)});
  testing::LogCapture log;
  EXPECT_TRUE(
      internal::stopService(base::Context::Background(), sc, "pelmor-agent", {}, log.log(), kFast));
  EXPECT_TRUE(sc.Calls().empty());
  EXPECT_TRUE(log.Lines().empty());
}

TEST(StopService, StopsWithinPatience) {
  FakeServiceControl sc;
  // Running answers the query before the stop, and the two later statuses answer the wait. Stopped
  // arrives well inside the 5s, so no process is ended.
  sc.Script("a", {state(ServiceStatus::kRunning, 7), state(ServiceStatus::kStopPending, 7),
                  state(ServiceStatus::kStopped)});
  testing::LogCapture log;
  EXPECT_TRUE(internal::stopService(base::Context::Background(), sc, "a", std::chrono::seconds(5),
                                    log.log(), kFast));
  EXPECT_THAT(sc.Calls(), ElementsAre("stop a"));
  EXPECT_TRUE(log.Lines().empty());
}

TEST(StopService, RefusedStopEndsTheProcessAtOnce) {
  FakeServiceControl sc;
  sc.Script("a", {state(ServiceStatus::kRunning, 42)});
  // Takes effect only once the process has been ended. The running status answers the first three
  // queries and this one answers the fourth, which is how the count below comes to 4.
  sc.AfterEndProcess("a", {state(ServiceStatus::kStopped)});
  sc.FailStop(base::Error("The service cannot accept control messages at this time."));
  testing::LogCapture log;
  EXPECT_TRUE(internal::stopService(base::Context::Background(), sc, "a", std::chrono::seconds(5),
                                    log.log(), kFast));
  EXPECT_THAT(sc.Calls(), ElementsAre("stop a", "end 42"));
  // One query before the stop, exactly one check with a bound of 0, one for the process id.
  EXPECT_EQ(sc.Queries("a"), 4);
  // A refused stop has its own wording, carrying the refusal's text. The 5s of patience are not
  // waited out, since a service that took no stop has nothing to finish.
  EXPECT_THAT(log.Lines(),
              ElementsAre("a took no stop (The service cannot accept control messages at this "
                          "time.); ending its process"));
}

TEST(StopService, PatienceRunsOutThenProcessEndedButLingers) {
  FakeServiceControl sc;
  // No AfterEndProcess script follows, so the service still reports running with process 9 after
  // that process was ended, and both waits run out.
  sc.Script("a", {state(ServiceStatus::kRunning, 9)});
  testing::LogCapture log;
  auto s = internal::stopService(base::Context::Background(), sc, "a",
                                 std::chrono::milliseconds(20), log.log(), kFast);
  ASSERT_FALSE(s);
  // Two different bounds are quoted: the error names the 50ms from kFast that follow the ending of
  // the process, while the log names the caller's own 20ms of patience.
  EXPECT_EQ(s.error().message(), "a has not stopped 50ms after its process was ended");
  EXPECT_THAT(log.Lines(), ElementsAre("a did not stop within 20ms; ending its process"));
  EXPECT_THAT(sc.Calls(), ElementsAre("stop a", "end 9"));
}

TEST(StopService, ZeroPatienceMeansTwoMinutes) {
  FakeServiceControl sc;
  sc.Script("a", {state(ServiceStatus::kRunning, 9)});
  testing::LogCapture log;
  // The caller's 100ms deadline ends the test long before two minutes. If zero were taken
  // literally, the process would be ended at once and the log would hold a line.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  auto s = internal::stopService(ctx, sc, "a", {}, log.log(), kFast);
  cancel();
  // Still waiting within the 2m0s when the caller gives up.
  ASSERT_FALSE(s);
  // Giving up returns the context's own error, not a "has not stopped" message, so callers can
  // tell their deadline from a stubborn service.
  EXPECT_TRUE(s.error().Is(base::kErrDeadlineExceeded));
  EXPECT_TRUE(log.Lines().empty());
}

TEST(StartService, Cases) {
  {
    // An already running answer to the start is not a failure. The outcome is still read from the
    // service, and one query that finds it running is enough.
    FakeServiceControl sc;
    sc.Script("a", {state(ServiceStatus::kRunning)});
    sc.FailStart(base::Error(kErrServiceAlreadyRunning));
    EXPECT_TRUE(internal::startService(base::Context::Background(), sc, "a", kFast));
    EXPECT_EQ(sc.Queries("a"), 1);
  }
  {
    FakeServiceControl sc;
    // Falling back to stopped after start-pending fails at once instead of using up the 50ms, and
    // the error carries the Win32 exit code from that status.
    sc.Script("a", {state(ServiceStatus::kStartPending), state(ServiceStatus::kStopped, 0, 1067)});
    auto s = internal::startService(base::Context::Background(), sc, "a", kFast);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "start a: it stopped while starting (exit code 1067)");
  }
  {
    FakeServiceControl sc;
    // Never leaves start-pending, so only the time bound can end the wait.
    sc.Script("a", {state(ServiceStatus::kStartPending)});
    auto s = internal::startService(base::Context::Background(), sc, "a", kFast);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "start a: still starting after 50ms");
  }
  {
    FakeServiceControl sc;
    // Any refusal other than already running is returned with the service's name in front.
    sc.FailStart(base::Error("Access is denied."));
    sc.Script("a", {state(ServiceStatus::kStopped)});
    auto s = internal::startService(base::Context::Background(), sc, "a", kFast);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "start a: Access is denied.");
  }
}

TEST(ServiceQuestions, CleanStopAndRunning) {
  // Stopped here means stopped cleanly: the Win32 code must be 0 or 1077 and the service's own
  // code 0. A stop with code 1, or with 0 and a service code of 3, answers false to both
  // questions, so two false answers do not mean the service is in between states.
  struct Case {
    ServiceStatus status;
    bool stopped, running;
  } cases[] = {
      {state(ServiceStatus::kStopped, 0, 0), true, false},
      {state(ServiceStatus::kStopped, 0, 1077), true, false},
      {state(ServiceStatus::kStopped, 0, 1), false, false},
      {state(ServiceStatus::kStopped, 0, 0, 3), false, false},
      {state(ServiceStatus::kRunning, 5), false, true},
  };
  for (const Case& c : cases) {
    FakeServiceControl sc;
    sc.Script("a", {c.status});
    EXPECT_EQ(*ServiceStopped(sc, "a"), c.stopped);
    EXPECT_EQ(*ServiceRunning(sc, "a"), c.running);
  }
  // A service that cannot be opened yields an error, not false. Callers must check the result
  // before they dereference it as the loop above does.
  FakeServiceControl broken;
  broken.FailOpen(base::Error("The specified service does not exist as an installed service."));
  EXPECT_EQ(ServiceRunning(broken, "x").error().message(),
            "open x: The specified service does not exist as an installed service.");
}

TEST(ServiceQuestions, NotStoppedIsAnyStateButStoppedOfAServiceThatAnswers) {
  // Exit codes play no part in this question, only the state does, so pending and paused services
  // count as not stopped.
  struct Case {
    uint32_t state;
    bool not_stopped;
  } cases[] = {
      {ServiceStatus::kStopped, false},
      {ServiceStatus::kStartPending, true},
      {ServiceStatus::kStopPending, true},
      {ServiceStatus::kRunning, true},
      {7 /* paused */, true},
  };
  for (const Case& c : cases) {
    FakeServiceControl sc;
    sc.Script("Tailscale", {state(c.state, 0, 0)});
    EXPECT_EQ(ServiceNotStopped(sc, "Tailscale"), c.not_stopped) << c.state;
  }
  // This question returns a plain bool, so a failed open is folded into false. False therefore
  // means stopped or not there to ask, and cannot be used as proof that the service exists.
  FakeServiceControl missing;
  missing.FailOpen(base::Error("The specified service does not exist as an installed service."));
  EXPECT_FALSE(ServiceNotStopped(missing, "netbird"));
}

// The third value is the 100ms that the log quotes as the time the guest's process gets to exit
// before it is ended.
const internal::powerOffTimings kFastPowerOff{std::chrono::seconds(2), std::chrono::seconds(1),
                                              std::chrono::milliseconds(100),
                                              std::chrono::milliseconds(5)};

// With no socket to reach and no process in the unit there is nothing to power off, and that
// counts as success rather than as a failed connection.
TEST(PowerOffGuest, NothingRunningSucceedsSilently) {
  testing::FakeUnitRunner units;
  testing::LogCapture log;
  EXPECT_TRUE(internal::powerOffGuest(base::Context::Background(), units, "/nonexistent/qmp.sock",
                                      log.log(), kFastPowerOff));
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_TRUE(units.Kills().empty());
}

TEST(PowerOffGuest, LingeringProcessIsEnded) {
  // QMP already gone (the power button worked), but QEMU's process lingers.
  testing::FakeUnitRunner units;
  // The count stays at one however often it is read, so the 100ms run out and the unit is killed.
  // The call still succeeds, because ending a lingering process is part of a normal power-off.
  units.SetProcesses("pelmor-guest.service", 1);
  testing::LogCapture log;
  EXPECT_TRUE(internal::powerOffGuest(base::Context::Background(), units, "/nonexistent/qmp.sock",
                                      log.log(), kFastPowerOff));
  EXPECT_THAT(log.Lines(), ElementsAre("waiting for the guest's process to exit",
                                       "the guest's process has not exited 100ms after its "
                                       "powerdown; ending it"));
  EXPECT_THAT(units.Kills(), ElementsAre("pelmor-guest.service"));
}

TEST(PowerOffGuest, ProcessThatExitsInTimeIsLeftAlone) {
  testing::FakeUnitRunner units;
  // Successive readings of the process count. The fourth finds none before the 100ms are up, so
  // the waiting line is logged but neither the ending line nor a kill follows.
  units.ScriptProcesses("pelmor-guest.service", {1u, 1u, 1u, 0u});
  testing::LogCapture log;
  EXPECT_TRUE(internal::powerOffGuest(base::Context::Background(), units, "/nonexistent/qmp.sock",
                                      log.log(), kFastPowerOff));
  EXPECT_THAT(log.Lines(), ElementsAre("waiting for the guest's process to exit"));
  EXPECT_TRUE(units.Kills().empty());
}

}  // namespace
}  // namespace pelmor::platform
