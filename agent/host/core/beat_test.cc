#include "agent/host/core/beat.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/host/service/warden.h"
#include "agent/platform/linux_service_control.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/platform/cgroup_units.h"
#include "testing/platform/fake_service_control.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using std::chrono::milliseconds;

class CountingEvent : public BeatEvent {
 public:
  base::Status Signal() override {
    signals.fetch_add(1);
    set.store(true);
    if (fail) return base::Fail(base::Error("the event is gone"));
    return {};
  }
  base::Result<bool> TryWait() override { return set.exchange(false); }
  std::atomic<int> signals{0};
  std::atomic<bool> set{false};
  bool fail = false;
};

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
  for (const Step& s : steps) {
    t += s.after;
    EXPECT_EQ(m.tick(t, s.beat), s.want);
  }
}

TEST(Beat, OneStallReportPerStallAndBeatsResuming) {
  testing::FakeClock clock;
  testing::LogCapture log;
  Beat beat(nullptr, log.log(), clock);
  for (int i = 0; i < 2; ++i) {
    clock.Advance(kBeatTick);
    beat.checkStale();
  }
  EXPECT_TRUE(log.Lines().empty());
  for (int i = 0; i < 90; ++i) {  // ten minutes
    clock.Advance(kBeatTick);
    beat.checkStale();
  }
  ASSERT_EQ(log.Lines().size(), 1u);
  const std::string dump = log.Lines()[0];
  EXPECT_EQ(dump.rfind("watchdog: no beat for 3 checks (20s); the observe loop is wedged, and what "
                       "every thread waits in follows\nthread ",
                       0),
            0u)
      << dump;
  beat.beat();
  clock.Advance(kBeatTick);
  beat.checkStale();
  EXPECT_EQ(log.Lines().back(), "watchdog: beats resumed");
  for (int i = 0; i < 3; ++i) {
    clock.Advance(kBeatTick);
    beat.checkStale();
  }
  EXPECT_EQ(log.Lines().size(), 3u);  // a new stall reports again
}

TEST(Beat, AFailedSignalIsLogged) {
  testing::LogCapture log;
  auto event = std::make_unique<CountingEvent>();
  event->fail = true;
  Beat beat(std::move(event), log.log());
  beat.beat();
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "watchdog ping failed (the watchdog will trip): the event is gone"}));
}

TEST(Beat, ALeaseBeatsOncePerPeriodUntilItsEnd) {
  testing::FakeClock clock;
  auto event = std::make_unique<CountingEvent>();
  CountingEvent* counter = event.get();
  {
    Beat beat(std::move(event), {}, clock);
    beat.lease(base::Context::Background(), clock.SteadyNow() + 3 * kBeatTick);
    for (int i = 0; i < 2000 && clock.Sleeps().size() < 4; ++i) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(counter->signals.load(), 3);
  }
  EXPECT_EQ(clock.Sleeps(), std::vector<base::Duration>(4, kBeatTick));
}

TEST(Beat, NewBeatReachesTheWardensEvent) {
  testing::TempDir dir;
  const DataFolder folder = DataFolder::Linux(dir.path());
  testing::LogCapture log;
  auto beat = newBeat(folder, log.log());
  auto warden = OpenBeatEvent(beatEventPath(folder));
  ASSERT_TRUE(warden) << warden.error().message();
  beat->beat();
  EXPECT_TRUE(*(*warden)->TryWait());
  EXPECT_TRUE(log.Lines().empty());

  // Without an event the beat still works, and says what is missing.
  dir.WriteFile("blocked/run", "a file where the run folder should be");
  auto alone = newBeat(DataFolder::Linux(dir.Path("blocked")), log.log());
  alone->beat();
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].rfind("watchdog: no beat event for the warden (mkfifo ", 0), 0u)
      << log.Lines()[0];
}

TEST(Beat, ABudgetIsADeadline) {
  Beat beat(nullptr, {});
  auto [ctx, cancel] = beat.budget(base::Context::Background(), std::chrono::minutes(2));
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_GT(*ctx.Deadline(), std::chrono::steady_clock::now() + std::chrono::seconds(100));
  cancel();
}

platform::ServiceStatus agent(uint32_t state, uint32_t pid) {
  return {.state = state, .process_id = pid};
}

class WardenTest : public ::testing::Test {
 protected:
  WardenTest() { SetAgent(agent(platform::ServiceStatus::kRunning, 42)); }
  void SetAgent(platform::ServiceStatus status) { services_.Script("pelmor-agent", {status}); }
  // Runs `checks` checks one period apart; `beats(i)` says whether the agent beat before check i.
  void Run(int checks, const std::function<bool(int)>& beats) {
    for (int i = 1; i <= checks; ++i) {
      if (beats(i)) event_.Signal();
      clock_.Advance(kBeatTick);
      watch_.check();
    }
  }
  CountingEvent event_;
  testing::FakeServiceControl services_;
  testing::FakeClock clock_;
  testing::LogCapture log_;
  WardenWatch watch_{event_, services_, log_.log(), clock_};
};

using Calls = std::vector<std::string>;

TEST_F(WardenTest, ARunningAgentThatBeatsIsNeverEnded) {
  Run(50, [](int) { return true; });
  EXPECT_TRUE(services_.Calls().empty());
}

TEST_F(WardenTest, ASilentAgentIsEndedOnTheFifthCheck) {
  Run(4, [](int) { return false; });
  EXPECT_TRUE(services_.Calls().empty());
  Run(1, [](int) { return false; });
  EXPECT_EQ(services_.Calls(), Calls{"end 42"});
  EXPECT_EQ(log_.Lines().back(),
            "warden: no beat from pelmor-agent for 5 checks (33s) -- ending process 42 for the "
            "service manager to restart");
  // Counting starts afresh: no second end before another full limit.
  Run(4, [](int) { return false; });
  EXPECT_EQ(services_.Calls().size(), 1u);
}

TEST_F(WardenTest, AnAgentStuckStartingIsEndedOnTheNinthCheckWhateverItBeats) {
  SetAgent(agent(platform::ServiceStatus::kStartPending, 7));
  Run(8, [](int) { return true; });
  EXPECT_TRUE(services_.Calls().empty());
  Run(1, [](int) { return true; });
  EXPECT_EQ(services_.Calls(), Calls{"end 7"});
  EXPECT_EQ(log_.Lines().back(),
            "warden: still starting from pelmor-agent for 9 checks (1m0s) -- ending process 7 "
            "for the service manager to restart");
}

TEST_F(WardenTest, ARestartedAgentIsCountedAfresh) {
  Run(4, [](int) { return false; });
  SetAgent(agent(platform::ServiceStatus::kRunning, 43));  // the service manager started anew
  Run(4, [](int) { return false; });
  EXPECT_TRUE(services_.Calls().empty());
  Run(1, [](int) { return false; });
  EXPECT_EQ(services_.Calls(), Calls{"end 43"});
}

TEST_F(WardenTest, WakingFromSleepStartsAfresh) {
  Run(4, [](int) { return false; });
  clock_.Advance(std::chrono::hours(8));
  watch_.check();
  Run(4, [](int) { return false; });
  EXPECT_TRUE(services_.Calls().empty());
}

TEST_F(WardenTest, NoLimitWithoutARunningOrStartingProcess) {
  for (platform::ServiceStatus st :
       {agent(platform::ServiceStatus::kStopped, 0), agent(platform::ServiceStatus::kRunning, 0),
        agent(platform::ServiceStatus::kStopPending, 9)}) {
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
  services_.FailEndProcess(base::Error("Access is denied."));
  Run(5, [](int) { return false; });
  EXPECT_EQ(log_.Lines().back(), "warden: ending process 42: Access is denied.");
}

TEST(FifoBeatEvent, AutoResetsAndReachesAnotherOpener) {
  testing::TempDir dir;
  const std::string path = dir.Path("pelmor-agent.beat");
  auto agent = OpenBeatEvent(path);
  ASSERT_TRUE(agent) << agent.error().message();
  auto warden = OpenBeatEvent(path);  // an existing event is accepted
  ASSERT_TRUE(warden) << warden.error().message();
  EXPECT_FALSE(*(*warden)->TryWait());
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE((*agent)->Signal());  // past a full pipe
  EXPECT_TRUE(*(*warden)->TryWait());
  EXPECT_FALSE(*(*warden)->TryWait());

  dir.WriteFile("not-a-fifo", "x");
  auto bad = OpenBeatEvent(dir.Path("not-a-fifo"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), dir.Path("not-a-fifo") + ": not a private FIFO of this user");
}

// The whole watch against a real agent service: the warden ends a unit's process that reported
// itself running and never beat.
TEST(Warden, EndsARealProcessThatStoppedBeating) {
  auto units = testing::CgroupUnits::Open();
  if (!units) PELMOR_SKIP_WITHOUT_PEER(units.error().message());
  testing::TempDir dir;
  const std::string run = dir.Path("run");
  const std::string status = platform::ServiceStatusPath(run, "pelmor-agent");
  platform::LinuxServiceControl::Programs programs = {
      {"pelmor-agent",
       {{"/bin/sh", "-c",
         fmt::format("printf '4 %s\\n' $$ > {0}.tmp && mv {0}.tmp {0} && exec sleep 1000", status)},
        true}}};
  platform::LinuxServiceControl services(run, (*units)->runner(), programs);
  ASSERT_TRUE(platform::StartService(base::Context::Background(), services, "pelmor-agent"));
  auto opened = services.Open("pelmor-agent", platform::ServiceAccess::kQuery);
  ASSERT_TRUE(opened);
  platform::Service& agent_service = **opened;
  const uint32_t pid = agent_service.Query()->process_id;
  ASSERT_NE(pid, 0u);
  auto agent_event = OpenBeatEvent(dir.Path("pelmor-agent.beat"));
  ASSERT_TRUE(agent_event);
  // It beat once, before it wedged.
  ASSERT_TRUE((*agent_event)->Signal());

  testing::LogCapture log;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread warden([&, ctx = ctx] {
    base::Status s = Warden(
        ctx, [&] { return OpenBeatEvent(dir.Path("pelmor-agent.beat")); },
        // The warden's own connection, as from its own process.
        [&]() -> base::Result<std::unique_ptr<platform::ServiceControl>> {
          return std::make_unique<platform::LinuxServiceControl>(run, (*units)->runner(), programs);
        },
        log.log(), base::RealClock(), milliseconds(40));
    EXPECT_TRUE(s);
  });
  platform::ServiceStatus st = *agent_service.Query();
  for (int i = 0; i < 1000 && st.state != platform::ServiceStatus::kStopped; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    st = *agent_service.Query();
  }
  cancel();
  warden.join();
  // Ended from outside, it never reported its stop.
  EXPECT_EQ(st.state, platform::ServiceStatus::kStopped);
  EXPECT_EQ(st.win32_exit_code, platform::kExitProcessAborted);
  auto lines = log.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "warden: watching pelmor-agent, ending it after 5 checks with no beat (0s) or a start "
            "of 9 checks (0s)");
  EXPECT_EQ(lines[1], fmt::format("warden: no beat from pelmor-agent for 5 checks (0s) -- ending "
                                  "process {} for the service manager to restart",
                                  pid));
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
  base::Status s = Warden(base::Context::Background(), no_event, no_scm, {});
  EXPECT_EQ(s.error().message(), "the beat event: Access is denied.");
  s = Warden(base::Context::Background(), an_event, no_scm, {});
  EXPECT_EQ(s.error().message(), "the service manager: gone");
}

}  // namespace
}  // namespace pelmor::host
