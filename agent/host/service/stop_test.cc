/*
 * Drives the wait for a stopped agent, the start, and the guest's power-off against fakes, so that
 * no real service or guest is touched. Service states and process counts are scripted, and
 * sleeping on the fake clock moves its time on, so the full wait passes at once. Tests that are
 * not about the agent's lock use kNoAgent, a folder nobody holds; the table of cases takes the
 * real lock in a temporary folder.
 */
#include "agent/host/service/stop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "agent/host/core/agent_lock.h"
#include "agent/host/doors/dispatch.h"
#include "agent/host/service/stop_test_fixture.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/platform/fake_service_control.h"
#include "testing/platform/fake_unit_runner.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using namespace stop_test;

using ::testing::ElementsAre;

// Polls of 500 ms reach 135 s after 270 sleeps, which is not yet past the limit; one more makes
// 135.5 s. The two bounds on the elapsed time therefore allow a single poll beyond kStopWait and
// no more.
TEST(WaitStopped, GivesUpAfterTwoMinutesFifteen) {
  testing::FakeServiceControl services;
  // The last scripted state goes on being answered, so the service runs for the whole wait.
  services.Script("pelmor-agent", {kRunning});
  testing::FakeClock clock;
  auto start = clock.SteadyNow();
  base::Status s = waitStopped(base::Context::Background(), services, clock, kNoAgent);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "pelmor has not stopped 2m15s after the agent began its shutdown");
  EXPECT_GT(clock.SteadyNow() - start, kStopWait);
  EXPECT_LE(clock.SteadyNow() - start, kStopWait + kStopPoll);
  for (base::Duration d : clock.Sleeps()) EXPECT_EQ(d, kStopPoll);
}

// When the state cannot be read, the error gives the reason instead of claiming that pelmor still
// runs, which the client does not know.
TEST(WaitStopped, AnUnreadableStateAtTheDeadlineIsTheError) {
  testing::FakeServiceControl services;
  services.FailOpen(base::Error("the service manager: access denied"));
  testing::FakeClock clock;
  base::Status s = waitStopped(base::Context::Background(), services, clock, kNoAgent);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "asking whether pelmor stopped: open pelmor-agent: the service manager: access denied");
}

// The context is cancelled before the wait begins, and the caller must get the cancellation, not
// the message about 2m15s.
TEST(WaitStopped, EndsWithTheContext) {
  testing::FakeServiceControl services;
  services.Script("pelmor-agent", {kRunning});
  testing::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Status s = waitStopped(ctx, services, clock, kNoAgent);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::kErrCanceled));
}

// The second line promises a running agent, so it may be said only after `startAgent` has
// succeeded; the failing start below leaves just the first line and returns the starter's error
// unchanged.
TEST(Start, SaysWhatItDoes) {
  testing::LogCapture say;
  int started = 0;
  EXPECT_TRUE(Start(
      base::Context::Background(), say.log(),
      [&](const base::Context&) {
        ++started;
        return base::Status{};
      },
      kNoAgent));
  EXPECT_EQ(started, 1);
  EXPECT_THAT(say.Lines(), ElementsAre("starting pelmor",
                                       "pelmor is running and starting its VM; `pelmor doctor` "
                                       "says when your apps serve again"));

  testing::LogCapture failed;
  base::Status s = Start(
      base::Context::Background(), failed.log(),
      [](const base::Context&) {
        return base::Status(base::Fail(base::Error("start pelmor-agent: access denied")));
      },
      kNoAgent);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "start pelmor-agent: access denied");
  EXPECT_THAT(failed.Lines(), ElementsAre("starting pelmor"));
}

// Both conditions are needed: a free lock with a running service is not stopped, nor is a stopped
// service with the lock held. The service's exit code plays no part.
TEST(WaitStopped, TheAgentIsStoppedOnceItsLockIsFreeAndItsServiceDoesNotRun) {
  testing::TempDir dir;
  const DataFolder folder = DataFolder::Linux(dir.path());
  platform::ServiceStatus aborted = kStopped;
  aborted.win32_exit_code = 1067;  // a start whose program never ran
  struct Case {
    std::string name;
    platform::ServiceStatus service;
    bool agent_runs;
    bool stopped;
  };
  const std::vector<Case> cases = {
      {"an agent in a console, still powering its guest off", kStopped, true, false},
      {"the agent ended; its service never ran", kStopped, false, true},
      {"the agent ended; a failed start left its service unclean", aborted, false, true},
      {"the service still runs", kRunning, false, false},
  };
  for (const Case& c : cases) {
    testing::FakeServiceControl services;
    services.Script("pelmor-agent", {c.service});
    // Goes out of scope with each round, which frees the lock before the next case uses the same
    // folder.
    std::optional<base::UniqueFd> agent;
    if (c.agent_runs) agent = HoldAgentLock(folder).value();
    testing::FakeClock clock;
    base::Status s = waitStopped(base::Context::Background(), services, clock, folder);
    EXPECT_EQ(s.has_value(), c.stopped) << c.name;
    // A wrong outcome is already reported above; the message is read only when there is an error
    // to read.
    if (!c.stopped && !s) {
      EXPECT_EQ(s.error().message(),
                "pelmor has not stopped 2m15s after the agent began its shutdown")
          << c.name;
    }
  }
}

TEST(ShutDown, PowersTheGuestOffDespiteTheCancelledRun) {
  Config cfg;
  cfg.qmp_sock = "/nonexistent/qmp.sock";  // QMP gone: the guest's process still has to exit
  testing::FakeUnitRunner units;
  // The process lingers for one poll: a wait on the run's cancelled context would end there.
  units.ScriptProcesses("pelmor-guest.service", {1u, 1u, 0u});
  testing::LogCapture log;
  // Cancelled before the call, as the agent's run is by the time it powers the guest off.
  auto [ctx, cancel] = base::WithCancelCause(base::Context::Background());
  cancel(base::Error(kErrShutdown));
  shutDown(cfg, ctx, units, log.log());
  EXPECT_THAT(log.Lines(), ElementsAre("shutting down: powering the guest off cleanly",
                                       "waiting for the guest's process to exit",
                                       "shutting down: the guest is powered off"));
  // The guest's process left by itself within the budget, so it must not have been killed.
  EXPECT_TRUE(units.Kills().empty());
}

}  // namespace
}  // namespace pelmor::host
