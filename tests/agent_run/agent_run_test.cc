// `pelmor-agent run` in the console against the guest system image: it launches the guest,
// converges and observes it, leaves it running on SIGTERM, adopts it on the next run, re-adopts
// it after its agent was killed, and powers it off on a `stop` from the admin socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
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

#include "agent/guestagent/client/client.h"
#include "agent/host/machine/guest_disks.h"
#include "agent/host/machine/guest_spec.h"
#include "agent/host/machine/memory_growth.h"
#include "agent/platform/cgroup_unit_runner.h"
#include "agent/platform/guest.h"
#include "agent/platform/qemu_spec.h"
#include "base/context.h"
#include "base/parse_int.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "shared/api/submit.h"
#include "testing/host/serving_fixture.h"
#include "testing/peer.h"
#include "testing/platform/agent_process.h"
#include "testing/platform/debug_shell.h"
#include "testing/pretend_lan.h"
#include "testing/temp_dir.h"

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using base::Context;

int64_t Millis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class AgentRunTest : public testing::ServingFixture {
 protected:
  static void SetUpTestSuite() { PrepareImage(PELMOR_AGENT_BINARY, PELMOR_GUEST_AGENT_BINARY); }

  EnvVars Env() const { return ServingEnvFor("pelmor-node-e2e001", "e2e-flock"); }
  std::unique_ptr<testing::AgentProcess> Start(EnvVars env = {},
                                               std::vector<std::string> prefix = {}) {
    if (env.empty()) env = Env();
    return StartAgent(std::move(env), std::move(prefix));
  }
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

// The guest's state disk as growStateDisk reaches it: over a control channel of the test's own.
class ClientStateGrower final : public host::stateGrower {
 public:
  explicit ClientStateGrower(guestagent::Client& c) : c_(c) {}
  base::Result<Room> StorageFree(const Context& ctx) override {
    auto r = c_.StorageFree(ctx);
    if (!r) return base::Fail(r.error());
    return Room{r->free, r->total};
  }
  base::Status StorageGrow(const Context& ctx, int64_t size) override {
    return c_.StorageGrow(ctx, size);
  }

 private:
  guestagent::Client& c_;
};

bool Connects(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The operator's debug console through the agent's admin socket, then, with the agent stopped
// and the guest left running, the guest's memory and state disk grown on the live machine.
TEST_F(AgentRunTest, DebugConsoleMemoryAndStateDiskOnTheRunningGuest) {
  auto agent = Start();
  ASSERT_TRUE(WaitFor("CONVERGED node=pelmor-node-e2e001 role=anchor", 300s)) << "no CONVERGED";

  api::DirectiveOutcome armed = Ask("debug-arm");
  EXPECT_EQ(armed.state, "done") << armed.detail;
  EXPECT_EQ(armed.detail, dir_.Path("data/run/qmp/console.sock"));
  // Only administrators may open the QMP folder, so an installing user who may arm cannot attach.
  struct stat st;
  ASSERT_EQ(stat(dir_.Path("data/run/qmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(Connects(armed.detail));
  api::DirectiveOutcome disarmed = Ask("debug-disarm");
  EXPECT_EQ(disarmed.state, "done") << disarmed.detail;
  EXPECT_FALSE(Connects(armed.detail));
  EXPECT_TRUE(
      WaitFor("debug console ARMED on " + armed.detail + " (via the local admin socket)", 1s));
  EXPECT_TRUE(WaitFor("debug console disarmed on " + armed.detail, 1s));

  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->ExitWithin(30s), 0);
  ASSERT_TRUE(GuestRunning());
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 600s);

  // Memory: one block through QMP, within a ceiling; the next refused at a small PC's ceiling.
  platform::Guest machine({}, QmpSock(), {}, nullptr);
  host::MemorySize size = [&](const Context& c) { return machine.MemoryMB(c); };
  host::MemoryAdd add = [&](const Context& c) { return machine.AddMemory(c); };
  auto before = size(ctx);
  ASSERT_TRUE(before) << before.error().message();
  ASSERT_TRUE(host::growGuestMemoryTo(ctx, *before + 1, 65536, size, add));
  EXPECT_EQ(*size(ctx), *before + 512);
  testing::DebugShell shell(QmpSock());
  auto mem = shell.Run(120s,
                       "cat /sys/devices/system/memory/memory*/online | sort | uniq -c; "
                       "grep MemTotal /proc/meminfo");
  ASSERT_TRUE(mem) << mem.error().message();
  fmt::print("guest memory after the hot-plug (QMP {} MB):\n{}\n", *size(ctx), *mem);
  EXPECT_EQ(mem->find(" 0\n"), std::string::npos) << "a hot-plugged block stayed offline";
  int64_t at = 0;
  auto refused = host::growGuestMemory(ctx, *before + 512 + 2048, size, add, &at);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(host::kErrMemoryCeiling));
  EXPECT_EQ(host::memoryAlert("e2e", at, *before, *before + 512, true).severity, "critical");

  // The state disk: the file, the machine's block device and the guest's file system.
  auto client = guestagent::Client::Dial(ctx, ControlSock());
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE((*client)->Handshake(ctx));
  ClientStateGrower grower(**client);
  auto room = grower.StorageFree(ctx);
  ASSERT_TRUE(room) << room.error().message();
  host::Config cfg;
  cfg.state_disk = dir_.Path("data/disks/state.raw");
  std::vector<std::string> lines;
  base::Logf logf([&](std::string_view line) { lines.emplace_back(line); });
  base::Status grown = host::growStateDisk(
      cfg, ctx, grower, [&](const Context& c, int64_t s) { return machine.ResizeStateDisk(c, s); },
      room->free + (int64_t{256} << 20), {}, logf);
  ASSERT_TRUE(grown) << grown.error().message();
  auto after = grower.StorageFree(ctx);
  ASSERT_TRUE(after);
  EXPECT_GE(after->free, room->free + (int64_t{256} << 20));
  EXPECT_EQ(std::filesystem::file_size(cfg.state_disk),
            uint64_t(testing::kServingStateDiskBytes + (int64_t{1} << 30)));
  ASSERT_EQ(lines.size(), 1u);
  fmt::print("{}\n", lines[0]);
  (*client)->Close();
  cancel();
}

// The guest on a pretend household LAN, as scripts/run runs it: the agent in the PC's namespace
// chooses "Pelmor bridge", numbers the node, puts the guest's TAP (held by QEMU) into the bridge
// and converges; a restart adopts the L2 as it stands and a route deleted by hand comes back.
// The guest is given no system device here and its address on the LAN is not looked at; the
// service address on that LAN has its own image test (tests/vip_lease).
TEST_F(AgentRunTest, OnAPretendLANTheGuestsL2HangsOffTheBridge) {
  if (!base::LookPath("dnsmasq")) PELMOR_SKIP_WITHOUT_PEER("dnsmasq is needed");
  testing::PretendLan lan("pnrun" + std::to_string(::getpid()));
  ASSERT_TRUE(lan.Made()) << lan.Made().error().message();
  auto env = Env();
  for (auto& [key, value] : env) {
    if (key == "SYSTEM_TAP") value = "Pelmor guest link";
  }
  // A loaded machine boots a TCG guest slowly; the network part is what this test looks at.
  env.emplace_back("BRINGUP_BUDGET", "15m");
  const std::vector<std::string> in_pc{testing::PretendLanScript(), "exec", lan.Name()};
  const std::string converged = "CONVERGED node=pelmor-node-e2e001 role=anchor";
  auto agent = Start(env, in_pc);
  ASSERT_TRUE(WaitFor("network: this node numbers itself from ", 120s));
  ASSERT_TRUE(
      WaitFor("network: the guest's L2 hangs off Pelmor bridge (pelmor's bridge, built "
              "at install -- one port, the guest makes its own service identity)",
              60s));
  ASSERT_TRUE(WaitFor(converged, 900s))
      << "no CONVERGED; the guest's unit:\n"
      << base::ReadFile(dir_.Path("data/log/pelmor-guest.log")).value_or("");
  const std::string subnets = base::ReadFile(dir_.Path("data/state/subnets")).value_or("");
  const std::string system = subnets.substr(14, subnets.find('\n') - 14);  // "10.a.b"
  const std::string guest_ip = system + ".1";
  auto run = [](std::vector<std::string> argv) {
    return base::Run(Context::Background(), std::move(argv)).output;
  };
  const std::string tap = run({"ip", "-n", lan.Pc(), "-o", "link", "show", "pelmorguestlink"});
  EXPECT_NE(tap.find("master pelmorbridge"), std::string::npos) << tap;
  EXPECT_NE(tap.find("LOWER_UP"), std::string::npos) << tap;  // QEMU holds it
  EXPECT_NE(run({"ip", "-n", lan.Pc(), "route", "show", guest_ip}).find("src " + system + ".129"),
            std::string::npos);

  // SIGTERM, then a second run adopts the L2 as it stands and converges nothing before its first
  // pass.
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->ExitWithin(30s), 0);
  const size_t converged_lines = Count("network: re-converged");
  auto second = Start(env, in_pc);
  ASSERT_TRUE(
      WaitFor("network: the guest's L2 is already up on Pelmor bridge (pelmor's bridge", 120s));
  ASSERT_TRUE(WaitFor(converged, 180s, 2));
  EXPECT_EQ(Count("network: re-converged"), converged_lines);

  // A host route deleted by hand is back within one network check (three 1 s ticks).
  ASSERT_TRUE(base::Run(Context::Background(),
                        {"ip", "-n", lan.Pc(), "route", "del", guest_ip, "dev", "pelmorbridge"})
                  .ok());
  ASSERT_TRUE(
      WaitFor("network: re-converged the guest's L2 on Pelmor bridge", 30s, converged_lines + 1));
  EXPECT_NE(run({"ip", "-n", lan.Pc(), "route", "show", guest_ip}).find("pelmorbridge"),
            std::string::npos);

  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 30s);
  auto outcome =
      api::Submit(ctx, AdminSock(), api::Directive{.id = "", .kind = "stop", .payload = ""});
  cancel();
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(second->ExitWithin(150s), 0);
  EXPECT_TRUE(GuestEndsWithin(30s));
}

}  // namespace
}  // namespace pelmor
