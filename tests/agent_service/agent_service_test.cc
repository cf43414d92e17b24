// pelmor-agent as its two services on the Linux service control, serving the guest system image:
// start-pending until the run is ready, then running; a service stop ends the agent within its
// bound and leaves the guest running; the warden ends an agent held by SIGSTOP, with a short
// tick and with the real one; `-guest-shutdown` powers the live guest off.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/core/data_folder.h"
#include "agent/host/service/services.h"
#include "agent/host/service/warden.h"
#include "agent/host/service/warden_program.h"
#include "agent/platform/linux_service_control.h"
#include "agent/platform/qemu_spec.h"
#include "base/context.h"
#include "base/process.h"
#include "base/read_file.h"
#include "testing/host/serving_node_fixture.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using platform::ServiceStatus;
using Clock = std::chrono::steady_clock;

int64_t Millis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class AgentServiceTest : public testing::ServingNodeTest {
 protected:
  static void SetUpTestSuite() { BuildImage(PELMOR_GUEST_AGENT_BINARY); }

  void SetUp() override {
    MakeNode(dir_.Path("data"));
    if (!NodeReady()) return;
    // The services take this process's environment, as a service takes what it was installed
    // with.
    for (const auto& [key, value] : Env()) ::setenv(key.c_str(), value.c_str(), 1);
    services_ = std::make_unique<platform::LinuxServiceControl>(
        host::serviceRunFolder(folder_), units_->runner(),
        platform::LinuxServiceControl::Programs{
            {"pelmor-agent", {{PELMOR_AGENT_BINARY, "run"}, true}},
            {"pelmor-warden", {{PELMOR_AGENT_BINARY, "-warden"}, true}},
        });
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "agent:\n" << AgentLog() << "\nwarden:\n" << WardenLog() << "\n";
      std::cerr << "agent output:\n" << Read("data/run/pelmor-agent.out") << "\n";
    }
    services_.reset();
    units_.reset();  // ends every service and the guest, and removes the unit tree
  }

  std::vector<std::pair<std::string, std::string>> Env() const {
    return NodeEnv(dir_.Path("data"), "pelmor-node-svc001", "svc-flock");
  }

  std::string Read(std::string_view relative) const {
    return base::ReadFile(dir_.Path(relative)).value_or("");
  }
  std::string AgentLog() const { return Read("data/log/pelmor-agent.log"); }
  std::string WardenLog() const { return Read("data/log/pelmor-warden.log"); }
  static size_t Count(const std::string& log, std::string_view text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  bool AgentLogged(std::string_view text, base::Duration within, size_t times = 1) const {
    const auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      if (Count(AgentLog(), text) >= times) return true;
      if (Count(AgentLog(), "host agent: ") > 0) return false;  // the run failed
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  ServiceStatus Query(std::string_view name) {
    auto service = services_->Open(name, platform::ServiceAccess::kQuery);
    EXPECT_TRUE(service);
    if (!service) return {};
    auto st = (*service)->Query();
    EXPECT_TRUE(st) << st.error().message();
    return st ? *st : ServiceStatus{};
  }
  // Queries every 20 ms until `want` holds or `within` passed; every status seen.
  std::vector<ServiceStatus> Watch(std::string_view name, base::Duration within,
                                   const std::function<bool(const ServiceStatus&)>& want) {
    std::vector<ServiceStatus> seen;
    const auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      seen.push_back(Query(name));
      if (want(seen.back())) break;
      std::this_thread::sleep_for(20ms);
    }
    return seen;
  }
  bool GuestRunning() {
    auto n = units_->runner().ActiveProcesses(platform::kGuestUnit);
    return n && *n > 0;
  }
  void StartAgentAndWaitRunning() {
    auto agent = services_->Open("pelmor-agent", platform::ServiceAccess::kAll);
    ASSERT_TRUE(agent);
    ASSERT_TRUE((*agent)->Start());
    std::vector<ServiceStatus> seen =
        Watch("pelmor-agent", 120s, [](auto& st) { return st.state == ServiceStatus::kRunning; });
    ASSERT_EQ(seen.back().state, ServiceStatus::kRunning);
    // Start-pending from the start until the run signalled readiness.
    EXPECT_EQ(seen.front().state, ServiceStatus::kStartPending);
    EXPECT_EQ(seen.back().controls_accepted, 0x1u | 0x40u | 0x100u);
    // Never running before it was start-pending.
    for (const ServiceStatus& st : seen) {
      if (st.state == ServiceStatus::kRunning) break;
      EXPECT_EQ(st.state, ServiceStatus::kStartPending);
    }
  }
  // SIGSTOP to the running agent; the time until it reads stopped, having been ended.
  base::Duration WedgeAndTimeTheWarden(base::Duration within) {
    const ServiceStatus before = Query("pelmor-agent");
    EXPECT_EQ(before.state, ServiceStatus::kRunning);
    // kill(0, ...) would stop this test's whole process group, the test runner with it.
    if (before.process_id == 0) {
      ADD_FAILURE() << "the agent service has no process to wedge";
      return within;
    }
    const auto wedged = Clock::now();
    EXPECT_EQ(::kill(static_cast<pid_t>(before.process_id), SIGSTOP), 0);
    std::vector<ServiceStatus> seen =
        Watch("pelmor-agent", within, [](auto& st) { return st.state == ServiceStatus::kStopped; });
    const base::Duration took = Clock::now() - wedged;
    EXPECT_EQ(seen.back().state, ServiceStatus::kStopped);
    EXPECT_EQ(seen.back().win32_exit_code, platform::kExitProcessAborted);
    EXPECT_EQ(Count(WardenLog(), fmt::format("ending process {} for the service manager to "
                                             "restart",
                                             before.process_id)),
              1u);
    return took;
  }

  testing::TempDir dir_;
  host::DataFolder folder_ = host::DataFolder::Linux(dir_.Path("data"));
  std::unique_ptr<platform::LinuxServiceControl> services_;
};

TEST_F(AgentServiceTest, ServesStopsCleanlyAndIsEndedByTheWardenWhenWedged) {
  const std::string converged = "CONVERGED node=pelmor-node-svc001 role=anchor";

  // A short tick for both services: the agent beats and the warden checks every 2 s.
  ::setenv("PELMOR_BEAT_TICK", "2s", 1);
  StartAgentAndWaitRunning();
  ASSERT_TRUE(AgentLogged(converged, 300s)) << "no CONVERGED";
  EXPECT_EQ(Count(AgentLog(),
                  "service: cannot hold the machine awake, it may sleep while "
                  "serving: "),
            1u);
  ASSERT_TRUE(platform::StartService(base::Context::Background(), *services_, "pelmor-warden"));
  EXPECT_EQ(Query("pelmor-warden").controls_accepted, 0x1u | 0x4u);

  // A healthy agent outlives six checks; held by SIGSTOP it is ended on the fifth silent one.
  const uint32_t healthy = Query("pelmor-agent").process_id;
  std::this_thread::sleep_for(12s);
  EXPECT_EQ(Query("pelmor-agent").process_id, healthy);
  EXPECT_EQ(Query("pelmor-agent").state, ServiceStatus::kRunning);
  base::Duration short_tick = WedgeAndTimeTheWarden(60s);
  fmt::print("agent service: SIGSTOP to the warden's end with a 2 s tick in {} ms\n",
             Millis(short_tick));
  EXPECT_TRUE(GuestRunning());
  ASSERT_TRUE(platform::StopService(base::Context::Background(), *services_, "pelmor-warden", 0s,
                                    base::Logf()));
  EXPECT_TRUE(*platform::ServiceStopped(*services_, "pelmor-warden"));

  // The real tick from here on. The next agent adopts the guest; a service stop ends it within
  // its bound, stop-pending first, stopped with 0, and the guest runs on.
  ::unsetenv("PELMOR_BEAT_TICK");
  StartAgentAndWaitRunning();
  ASSERT_TRUE(AgentLogged("re-adopting running guest (pelmor-guest.service)", 120s));
  ASSERT_TRUE(AgentLogged(converged, 240s, 2));
  auto agent = services_->Open("pelmor-agent", platform::ServiceAccess::kAll);
  ASSERT_TRUE(agent);
  const auto asked = Clock::now();
  ASSERT_TRUE((*agent)->SendStop());
  std::vector<ServiceStatus> stopping =
      Watch("pelmor-agent", 30s, [](auto& st) { return st.state == ServiceStatus::kStopped; });
  const base::Duration stop_took = Clock::now() - asked;
  fmt::print("agent service: stop to stopped with a live guest in {} ms\n", Millis(stop_took));
  EXPECT_LE(stop_took, 5s);
  ASSERT_EQ(stopping.back().state, ServiceStatus::kStopped);
  EXPECT_EQ(stopping.back().win32_exit_code, 0u);
  EXPECT_TRUE(*platform::ServiceStopped(*services_, "pelmor-agent"));
  // The agent's own stop-pending reports rise from checkpoint 1 with the 20 s hint; once it has
  // reported its stop, what is left of the unit reads stop-pending without them.
  uint32_t last_point = 0;
  size_t reported = 0, derived = 0;
  for (const ServiceStatus& st : stopping) {
    if (st.state != ServiceStatus::kStopPending) continue;
    if (st.check_point == 0) {
      ++derived;
      continue;
    }
    ++reported;
    EXPECT_GE(st.check_point, std::max<uint32_t>(last_point, 1));
    EXPECT_EQ(st.wait_hint, 20'000u);
    last_point = st.check_point;
  }
  EXPECT_GT(reported + derived, 0u) << "no stop-pending was seen";
  fmt::print(
      "agent service: stop-pending seen {} times with a checkpoint (last {}), {} after "
      "the stopped report\n",
      reported, last_point, derived);
  EXPECT_EQ(Count(AgentLog(),
                  "service: stop -- the guest keeps running for the next agent to "
                  "re-adopt"),
            1u);
  EXPECT_TRUE(GuestRunning());

  // With the real 6.67 s tick: the wedged agent is ended after five silent checks.
  StartAgentAndWaitRunning();
  ASSERT_TRUE(AgentLogged(converged, 240s, 3));
  ASSERT_TRUE(platform::StartService(base::Context::Background(), *services_, "pelmor-warden"));
  base::Duration real_tick = WedgeAndTimeTheWarden(90s);
  fmt::print("agent service: SIGSTOP to the warden's end with the real tick in {} ms\n",
             Millis(real_tick));
  // The first check after the stop may still find the last beat: five silent checks after it
  // take 33.3 s to 40 s from the stop, and the look at the status adds a little.
  EXPECT_GE(real_tick, 33s);
  EXPECT_LE(real_tick, 41s);
  EXPECT_EQ(Count(WardenLog(),
                  "warden: watching pelmor-agent, ending it after 5 checks with no "
                  "beat (33s) or a start of 9 checks (1m0s)"),
            1u);
  EXPECT_EQ(Count(WardenLog(),
                  "warden: no beat from pelmor-agent for 5 checks (33s) -- ending "
                  "process "),
            1u);
  ASSERT_TRUE(platform::StopService(base::Context::Background(), *services_, "pelmor-warden", 0s,
                                    base::Logf()));

  // The guest unit's stop: the live guest powers off and the command exits 0.
  ASSERT_TRUE(GuestRunning());
  base::RunOptions options;
  options.output = base::OutputMode::kSeparate;
  const auto pressed = Clock::now();
  base::RunResult shut = base::Run(
      base::Context::Background(),
      {PELMOR_AGENT_BINARY, "-guest-shutdown", dir_.Path("data/run/qmp/guest.sock")}, options);
  fmt::print("agent service: -guest-shutdown of the live guest in {} ms\n",
             Millis(Clock::now() - pressed));
  EXPECT_EQ(shut.exit.code, 0);
  EXPECT_TRUE(shut.error_output.ends_with(" guest-shutdown: the guest powered off cleanly\n"))
      << shut.error_output;
  const auto deadline = Clock::now() + 30s;
  while (GuestRunning() && Clock::now() < deadline) std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(GuestRunning());
}

}  // namespace
}  // namespace pelmor
