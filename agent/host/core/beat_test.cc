/*
 * Tests the miss counter, the Beat class and the warden's watch, mostly on a fake clock so that
 * minutes pass at once. The stall case calls checkStale() by hand, while the lease case lets a
 * real task run against the fake clock. The warden cases share a fixture that signals, advances
 * one period and checks, then compare the calls recorded by a fake service control. The limits at
 * work are three silent checks for the agent's own report, five for the warden to end it and nine
 * for a start that does not finish.
 */
#include "agent/host/core/beat.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/host/core/beat_test_fixture.h"
#include "agent/host/service/warden.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/platform/fake_service_control.h"

namespace pelmor::host {
namespace {

using std::chrono::milliseconds;

TEST(Misses, CountsAndStartsAfreshAfterAGap) {
  const base::Duration every = kBeatTick;
  Misses m(every);
  base::SteadyTime t{};
  struct Step {
    base::Duration after;
    bool beat;
    int want;
  } steps[] = {
      {every, false, 1},
      {every, false, 2},
      {every, true, 0},
      {every, false, 1},
      {every, false, 2},
      // Asleep: more than two periods since the last check.
      {2 * every + std::chrono::nanoseconds(1), false, 0},
      {every, false, 1},
      {2 * every, false, 2},  // exactly two periods is no gap
  };
  // The steps share one counter, so each expected value builds on the row before: the long gap
  // drops the count from 2 to 0, and the two rows after it count 1 and 2.
  for (const Step& s : steps) {
    t += s.after;
    EXPECT_EQ(m.tick(t, s.beat), s.want);
  }
}

TEST(Beat, OneStallReportPerStallAndBeatsResuming) {
  testing::FakeClock clock;
  testing::LogCapture log;
  // start() is not called, so the checks run on this thread alone and their number is exact.
  Beat beat(nullptr, log.log(), clock);
  // Two silent checks stay one short of kDumpAfter.
  for (int i = 0; i < 2; ++i) {
    clock.Advance(kBeatTick);
    beat.checkStale();
  }
  EXPECT_TRUE(log.Lines().empty());
  // The first of these 90 checks is the third silent one and reports; the other 89 must stay
  // quiet.
  for (int i = 0; i < 90; ++i) {  // ten minutes
    clock.Advance(kBeatTick);
    beat.checkStale();
  }
  ASSERT_EQ(log.Lines().size(), 1u);
  // The prefix ends in the word that opens a thread line, which shows that the thread report was
  // really attached.
  const std::string dump = log.Lines()[0];
  EXPECT_EQ(dump.rfind("watchdog: no beat for 3 checks (20s); the observe loop is wedged, and what "
                       "every thread waits in follows\nthread ",
                       0),
            0u)
      << dump;
  // Without an event this only sets the flag, so the recovery is logged at the next check and not
  // here.
  beat.beat();
  clock.Advance(kBeatTick);
  beat.checkStale();
  EXPECT_EQ(log.Lines().back(), "watchdog: beats resumed");
  for (int i = 0; i < 3; ++i) {
    clock.Advance(kBeatTick);
    beat.checkStale();
  }
  // The three lines are the first report, the recovery and the second report.
  EXPECT_EQ(log.Lines().size(), 3u);  // a new stall reports again
}

TEST(Beat, AFailedSignalIsLogged) {
  testing::LogCapture log;
  auto event = std::make_unique<CountingEvent>();
  // Set before the move, which hands the event over to the Beat.
  event->fail = true;
  Beat beat(std::move(event), log.log());
  beat.beat();
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "watchdog ping failed (the watchdog will trip): the event is gone"}));
}

TEST(Beat, ALeaseBeatsOncePerPeriodUntilItsEnd) {
  testing::FakeClock clock;
  auto event = std::make_unique<CountingEvent>();
  // The Beat owns the event, so this pointer may be used only inside the block below.
  CountingEvent* counter = event.get();
  {
    Beat beat(std::move(event), {}, clock);
    beat.lease(base::Context::Background(), clock.SteadyNow() + 3 * kBeatTick);
    // The lease runs on its own thread, so the test waits in real time, at most about 2 s, for the
    // fourth sleep to be recorded.
    for (int i = 0; i < 2000 && clock.Sleeps().size() < 4; ++i) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    // Gives a beat too many the time to show up before the count is read.
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(counter->signals.load(), 3);
  }
  // Read after the block, when the destructor has joined the lease. Beats follow the sleeps ending
  // at one, two and three periods; the fourth ends past the deadline and brings none.
  EXPECT_EQ(clock.Sleeps(), std::vector<base::Duration>(4, kBeatTick));
}

TEST(Beat, ABudgetIsADeadline) {
  Beat beat(nullptr, {});
  auto [ctx, cancel] = beat.budget(base::Context::Background(), std::chrono::minutes(2));
  ASSERT_TRUE(ctx.Deadline());
  // Runs on the real clock, so the two-minute deadline is checked with 20 s to spare.
  EXPECT_GT(*ctx.Deadline(), std::chrono::steady_clock::now() + std::chrono::seconds(100));
  cancel();
}

platform::ServiceStatus agent(uint32_t state, uint32_t pid) {
  return {.state = state, .process_id = pid};
}

// Starts from a running agent with process id 42, which a test may replace between runs. One watch
// lives through the whole test, so its counts carry over from one Run() to the next.
class WardenTest : public ::testing::Test {
 protected:
  WardenTest() { SetAgent(agent(platform::ServiceStatus::kRunning, 42)); }
  void SetAgent(platform::ServiceStatus status) { services_.Script("pelmor-agent", {status}); }
  // Runs `checks` checks one period apart; `beats(i)` says whether the agent beat before check i.
  void Run(int checks, const std::function<bool(int)>& beats) {
    for (int i = 1; i <= checks; ++i) {
      if (beats(i)) event_.Signal();
      // The clock moves before the check, so successive checks are one period apart and do not
      // look like a wake from sleep.
      clock_.Advance(kBeatTick);
      watch_.check();
    }
  }
  CountingEvent event_;
  testing::FakeServiceControl services_;
  testing::FakeClock clock_;
  testing::LogCapture log_;
  // Comes last because it is built from the members above.
  WardenWatch watch_{event_, services_, log_.log(), clock_};
};

using Calls = std::vector<std::string>;

TEST_F(WardenTest, ARunningAgentThatBeatsIsNeverEnded) {
  Run(50, [](int) { return true; });
  EXPECT_TRUE(services_.Calls().empty());
}

TEST_F(WardenTest, ASilentAgentIsEndedOnTheFifthCheck) {
  // Four checks are one short of the limit, so the single check after them shows the exact point
  // at which the agent is ended.
  Run(4, [](int) { return false; });
  EXPECT_TRUE(services_.Calls().empty());
  Run(1, [](int) { return false; });
  EXPECT_EQ(services_.Calls(), Calls{"end 42"});
  // Five periods are 33.3 s, shown as 33s.
  EXPECT_EQ(log_.Lines().back(),
            "warden: no beat from pelmor-agent for 5 checks (33s) -- ending process 42 for the "
            "service manager to restart");
  // Counting starts afresh: no second end before another full limit.
  Run(4, [](int) { return false; });
  EXPECT_EQ(services_.Calls().size(), 1u);
}

TEST_F(WardenTest, AnAgentStuckStartingIsEndedOnTheNinthCheckWhateverItBeats) {
  SetAgent(agent(platform::ServiceStatus::kStartPending, 7));
  // The agent beats before every check, so only the limit on starting can end it.
  Run(8, [](int) { return true; });
  EXPECT_TRUE(services_.Calls().empty());
  Run(1, [](int) { return true; });
  EXPECT_EQ(services_.Calls(), Calls{"end 7"});
  // Nine periods fall just short of 60 s and round to 1m0s.
  EXPECT_EQ(log_.Lines().back(),
            "warden: still starting from pelmor-agent for 9 checks (1m0s) -- ending process 7 "
            "for the service manager to restart");
}

TEST_F(WardenTest, ARestartedAgentIsCountedAfresh) {
  Run(4, [](int) { return false; });
  SetAgent(agent(platform::ServiceStatus::kRunning, 43));  // the service manager started anew
  // Had the four misses of process 42 carried over, process 43 would be ended on the first of
  // these checks.
  Run(4, [](int) { return false; });
  EXPECT_TRUE(services_.Calls().empty());
  Run(1, [](int) { return false; });
  EXPECT_EQ(services_.Calls(), Calls{"end 43"});
}

TEST_F(WardenTest, WakingFromSleepStartsAfresh) {
  Run(4, [](int) { return false; });
  // Eight hours is far more than two periods, so the check that follows counts as zero and the
  // four after it stay below five.
  clock_.Advance(std::chrono::hours(8));
  watch_.check();
  Run(4, [](int) { return false; });
  EXPECT_TRUE(services_.Calls().empty());
}

TEST_F(WardenTest, NoLimitWithoutARunningOrStartingProcess) {
  for (platform::ServiceStatus st :
       {agent(platform::ServiceStatus::kStopped, 0), agent(platform::ServiceStatus::kRunning, 0),
        agent(platform::ServiceStatus::kStopPending, 9)}) {
    // Twenty checks go well past both limits, five and nine, so no end can be merely late. The
    // running state with process id 0 shows that a state alone is not enough.
    SetAgent(st);
    Run(20, [](int) { return false; });
  }
  // A status that cannot be had, from the query or from opening the service.
  services_.Script("pelmor-agent", {});
  Run(20, [](int) { return false; });
  services_.FailOpen(base::Error("no service manager"));
  Run(20, [](int) { return false; });
  EXPECT_TRUE(services_.Calls().empty());
}

TEST_F(WardenTest, AFailedEndIsLogged) {
  // The end is still attempted on the fifth check; its failure must come out as the last log line.
  services_.FailEndProcess(base::Error("Access is denied."));
  Run(5, [](int) { return false; });
  EXPECT_EQ(log_.Lines().back(), "warden: ending process 42: Access is denied.");
}

TEST(Warden, MissingPlatformPieces) {
  auto no_event = [] {
    return base::Result<std::unique_ptr<BeatEvent>>(base::Fail(base::Error("Access is denied.")));
  };
  auto no_scm = [] {
    return base::Result<std::unique_ptr<platform::ServiceControl>>(base::Fail(base::Error("gone")));
  };
  auto an_event = [] {
    return base::Result<std::unique_ptr<BeatEvent>>(std::make_unique<CountingEvent>());
  };
  // Both pieces are missing here, yet the event's error is the one returned. The second call
  // supplies an event to get as far as the service manager.
  base::Status s = Warden(base::Context::Background(), no_event, no_scm, {});
  EXPECT_EQ(s.error().message(), "the beat event: Access is denied.");
  s = Warden(base::Context::Background(), an_event, no_scm, {});
  EXPECT_EQ(s.error().message(), "the service manager: gone");
}

}  // namespace
}  // namespace pelmor::host
