// `pelmor-agent run` in the console against the guest system image: it launches the guest,
// converges and observes it, leaves it running on SIGTERM, adopts it on the next run, re-adopts
// it after its agent was killed, and powers it off on a `stop` from the admin socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/data_folder.h"
#include "agent/host/unit_tree.h"
#include "agent/platform/cgroup_unit_runner.h"
#include "agent/platform/qemu_spec.h"
#include "agent/platform/thick_disk.h"
#include "base/context.h"
#include "base/parse_int.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "shared/api/submit.h"
#include "testing/peer.h"
#include "testing/platform/agent_process.h"
#include "testing/platform/cgroup_units.h"
#include "testing/platform/debug_shell.h"
#include "testing/platform/serving_image.h"
#include "testing/temp_dir.h"

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using base::Context;

constexpr int64_t kStateDiskBytes = int64_t{512} << 20;

int64_t Millis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class AgentRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::ServingImage image = testing::BuildServingImage(PELMOR_GUEST_AGENT_BINARY);
    skip_ = image.skip;
    setup_error_ = image.error;
    image_ = image.path;
  }

  void SetUp() override {
    if (!skip_.empty()) PELMOR_SKIP_WITHOUT_PEER(skip_);
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    std::filesystem::create_directories(dir_.Path("data/disks"));
    ASSERT_TRUE(platform::AllocateThick(dir_.Path("data/disks/state.raw"), kStateDiskBytes));
    auto units =
        testing::CgroupUnits::Open(host::unitTree(host::DataFolder::Linux(dir_.Path("data"))));
    ASSERT_TRUE(units) << units.error().message();
    units_ = std::move(*units);
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "agent:\n" << Log() << "\n";
    units_.reset();  // stops the guest and removes the install's unit tree
  }

  std::vector<std::pair<std::string, std::string>> Env() const {
    return testing::ServingEnv(dir_.Path("data"), image_, "pelmor-node-e2e001", "e2e-flock");
  }
  std::unique_ptr<testing::AgentProcess> Start() {
    return std::make_unique<testing::AgentProcess>(PELMOR_AGENT_BINARY, Env(),
                                                   dir_.Path("agent.log"), dir_.Path("agent.pid"));
  }

  std::string Log() const { return base::ReadFile(dir_.Path("agent.log")).value_or(""); }
  size_t Count(std::string_view text) const { return testing::CountInLog(Log(), text); }
  bool WaitFor(std::string_view text, base::Duration within, size_t times = 1) const {
    return testing::WaitForLog(dir_.Path("agent.log"), text, within, times);
  }
  bool GuestRunning() {
    auto n = units_->runner().ActiveProcesses(platform::kGuestUnit);
    return n && *n > 0;
  }
  bool GuestEndsWithin(base::Duration within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!GuestRunning()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  std::string AdminSock() const { return dir_.Path("data/run/admin.sock"); }
  std::string QmpSock() const { return dir_.Path("data/run/qmp/guest.sock"); }

  static inline std::string skip_;
  static inline std::string setup_error_;
  static inline std::string image_;
  testing::TempDir dir_;
  std::unique_ptr<testing::CgroupUnits> units_;
};

TEST_F(AgentRunTest, LaunchesConvergesObservesAndLeavesTheGuestToTheNextRun) {
  const std::string converged = "CONVERGED node=pelmor-node-e2e001 role=anchor";
  auto started = std::chrono::steady_clock::now();
  auto agent = Start();
  ASSERT_TRUE(WaitFor(converged, 300s)) << "no CONVERGED";
  fmt::print("agent run: `run` to CONVERGED in {} ms (TCG)\n",
             Millis(std::chrono::steady_clock::now() - started));
  EXPECT_EQ(Count("re-adopting running guest"), 0u);

  // The loop ticks every second; its own CPU per tick, sampled across 100 ticks.
  ASSERT_TRUE(WaitFor("status node=pelmor-node-e2e001 role=anchor", 30s, 3));
  std::vector<double> per_tick;
  double last = agent->CpuMillis();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(1s);
    double now = agent->CpuMillis();
    per_tick.push_back(now - last);
    last = now;
  }
  std::sort(per_tick.begin(), per_tick.end());
  fmt::print("agent run: host CPU per 1 s tick, median {:.1f} ms, p90 {:.1f} ms (100 ticks)\n",
             per_tick[50], per_tick[90]);
  EXPECT_GE(Count("status node=pelmor-node-e2e001"), 90u);

  // SIGTERM ends the agent; the guest runs on for the next one.
  auto signalled = std::chrono::steady_clock::now();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->ExitWithin(30s), 0);
  fmt::print("agent run: SIGTERM to exit in {} ms\n",
             Millis(std::chrono::steady_clock::now() - signalled));
  EXPECT_TRUE(GuestRunning());

  // The next run adopts it: no launch, the channel reconnected, converged again.
  auto second = Start();
  ASSERT_TRUE(WaitFor("re-adopting running guest (pelmor-guest.service)", 60s));
  ASSERT_TRUE(WaitFor(converged, 180s, 2));

  // The guest's agent killed from the debug console and held down: its calls go unanswered, the
  // miss rule drops the channel, and once the agent is back recovery resumes the same boot of the
  // guest: no new bring-up, the loop observing again.
  testing::DebugShell shell(QmpSock());
  auto killed = shell.Run(120s,
                          "systemctl kill --signal=KILL pelmor-guest-agent.service; "
                          "systemctl stop pelmor-guest-agent.service; echo ok");
  ASSERT_TRUE(killed) << killed.error().message();
  ASSERT_TRUE(WaitFor("control channel down", 180s)) << "the dropped channel went unseen";
  auto back = shell.Run(60s, "systemctl start --no-block pelmor-guest-agent.service; echo ok");
  ASSERT_TRUE(back) << back.error().message();
  const size_t observed = Count("status node=pelmor-node-e2e001");
  ASSERT_TRUE(WaitFor("status node=pelmor-node-e2e001", 120s, observed + 3));
  EXPECT_EQ(Count("re-adopting running guest (pelmor-guest.service)"), 1u);
  EXPECT_EQ(Count(converged), 2u);

  // `stop` on the admin socket: the agent ends and powers the guest off cleanly.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 30s);
  auto outcome =
      api::Submit(ctx, AdminSock(), api::Directive{.id = "", .kind = "stop", .payload = ""});
  cancel();
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->state, "done");
  EXPECT_EQ(outcome->detail, "pelmor is stopping; its VM powers off cleanly");
  EXPECT_EQ(second->ExitWithin(150s), 0);
  EXPECT_TRUE(GuestEndsWithin(30s));
  EXPECT_TRUE(WaitFor("shutting down: the guest is powered off", 1s));
}

}  // namespace
}  // namespace pelmor
