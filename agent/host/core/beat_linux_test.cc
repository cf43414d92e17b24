// The beat's cases that need Linux: the FIFO event and a real service under cgroups.
#include <gtest/gtest.h>

#include <thread>

#include "agent/host/core/beat.h"
#include "agent/host/core/beat_test_fixture.h"
#include "agent/host/service/warden.h"
#include "agent/platform/linux_service_control.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/platform/cgroup_units.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using std::chrono::milliseconds;

TEST(Beat, NewBeatReachesTheWardensEvent) {
  testing::TempDir dir;
  const DataFolder folder = DataFolder::Linux(dir.path());
  testing::LogCapture log;
  auto beat = newBeat(folder, log.log());
  // A second, separate opening of the same path stands in for the warden's process.
  auto warden = OpenBeatEvent(beatEventPath(folder));
  ASSERT_TRUE(warden) << warden.error().message();
  beat->beat();
  EXPECT_TRUE(*(*warden)->TryWait());
  // A beat that reached its event logs nothing, so the single line counted further down comes from
  // the second Beat.
  EXPECT_TRUE(log.Lines().empty());

  // Without an event the beat still works, and says what is missing.
  dir.WriteFile("blocked/run", "a file where the run folder should be");
  // With a plain file named run in the way, the folder cannot be made and mkfifo fails, which
  // leaves this Beat without an event.
  auto alone = newBeat(DataFolder::Linux(dir.Path("blocked")), log.log());
  alone->beat();
  ASSERT_EQ(log.Lines().size(), 1u);
  // Only the start is compared, because the path and the system's error text follow it.
  EXPECT_EQ(log.Lines()[0].rfind("watchdog: no beat event for the warden (mkfifo ", 0), 0u)
      << log.Lines()[0];
}

TEST(FifoBeatEvent, AutoResetsAndReachesAnotherOpener) {
  testing::TempDir dir;
  const std::string path = dir.Path("pelmor-agent.beat");
  auto agent = OpenBeatEvent(path);
  ASSERT_TRUE(agent) << agent.error().message();
  auto warden = OpenBeatEvent(path);  // an existing event is accepted
  ASSERT_TRUE(warden) << warden.error().message();
  EXPECT_FALSE(*(*warden)->TryWait());
  // Nobody reads meanwhile, so the one-byte writes fill the pipe, by default 65,536 bytes on
  // Linux. The later writes get EAGAIN, which Signal() must report as success.
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE((*agent)->Signal());  // past a full pipe
  // One wait has to drain the whole pipe; bytes left behind would make the next wait report a beat
  // again.
  EXPECT_TRUE(*(*warden)->TryWait());
  EXPECT_FALSE(*(*warden)->TryWait());

  // mkfifo reports EEXIST and the open succeeds on a plain file, so it is the fstat check that
  // refuses it.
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
  // The shell writes its state and process id to a temporary file and renames it, so a reader
  // never sees half a status. The exec keeps that process id for the sleep, so the id reported is
  // the one to end.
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
  // Read while the agent still runs, since the expected log line names this process.
  const uint32_t pid = agent_service.Query()->process_id;
  ASSERT_NE(pid, 0u);
  // Stays open for the whole test: a FIFO loses its unread bytes once nobody holds it open, and
  // the beat sent below must last until the warden opens its end.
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
  // Polls for up to 1000 times 10 ms, about 10 s, while five checks of 40 ms take only 200 ms. The
  // slack is for a slow machine.
  for (int i = 0; i < 1000 && st.state != platform::ServiceStatus::kStopped; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    st = *agent_service.Query();
  }
  // The warden is ended through its context, and the expectation in its thread holds it to
  // returning success for that.
  cancel();
  warden.join();
  // Ended from outside, it never reported its stop.
  EXPECT_EQ(st.state, platform::ServiceStatus::kStopped);
  // This exit code tells a process ended by force from a service that reported its own stop.
  EXPECT_EQ(st.win32_exit_code, platform::kExitProcessAborted);
  auto lines = log.Lines();
  ASSERT_GE(lines.size(), 2u);
  // Five checks are 200 ms and nine are 360 ms, so both show as 0s in whole seconds.
  EXPECT_EQ(lines[0],
            "warden: watching pelmor-agent, ending it after 5 checks with no beat (0s) or a start "
            "of 9 checks (0s)");
  EXPECT_EQ(lines[1], fmt::format("warden: no beat from pelmor-agent for 5 checks (0s) -- ending "
                                  "process {} for the service manager to restart",
                                  pid));
}

}  // namespace
}  // namespace pelmor::host
