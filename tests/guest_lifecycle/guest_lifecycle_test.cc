// `pelmor-agent run` on the guest system image built as two systems, A and B: `update-vm` over
// the admin socket stages B's image from a local signed channel, swaps it in, proves the boot
// and commits; a release that names a third system while shipping A's image is rolled back to B.
// Recovery on A with a short window: a killed QEMU is relaunched, a silent guest agent restarted.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/core/data_folder.h"
#include "agent/host/service/unit_tree.h"
#include "agent/install/test_channel.h"
#include "agent/platform/qemu_spec.h"
#include "agent/platform/thick_disk.h"
#include "base/context.h"
#include "base/process.h"
#include "base/read_file.h"
#include "shared/api/submit.h"
#include "testing/peer.h"
#include "testing/platform/agent_process.h"
#include "testing/platform/cgroup_units.h"
#include "testing/platform/debug_shell.h"
#include "testing/platform/guest_image.h"
#include "testing/platform/serving_image.h"
#include "testing/temp_dir.h"

namespace pelmor {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kStateDiskBytes = int64_t{512} << 20;
constexpr char kNode[] = "pelmor-node-life01";

int64_t Seconds(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

class GuestLifecycleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = testing::GuestImageMissing();
    if (skip_.empty() &&
        (!base::LookPath("nginx") || !base::LookPath("openssl") || !base::LookPath("zstd"))) {
      skip_ = "nginx, openssl and zstd run the release channel";
    }
    if (!skip_.empty()) return;
    for (const char* system : {"A", "B"}) {
      auto image =
          testing::BuildGuestImage(PELMOR_GUEST_AGENT_BINARY, testing::kChainStandIns, {}, system);
      if (!image) {
        setup_error_ = image.error().message();
        return;
      }
      images_.push_back(image->path);
    }
  }

  void SetUp() override {
    if (!skip_.empty()) PELMOR_SKIP_WITHOUT_PEER(skip_);
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    std::filesystem::create_directories(dir_.Path("data/disks"));
    std::filesystem::create_directories(dir_.Path("data/images"));
    ASSERT_TRUE(platform::AllocateThick(dir_.Path("data/disks/state.raw"), kStateDiskBytes));
    std::filesystem::copy_file(images_[0], Image());
    auto units =
        testing::CgroupUnits::Open(host::unitTree(host::DataFolder::Linux(dir_.Path("data"))));
    ASSERT_TRUE(units) << units.error().message();
    units_ = std::move(*units);
    ASSERT_TRUE(channel_.Start(testing::Nginx::Scheme::kHttp));
    dir_.WriteFile("keyring.pem", channel_.public_pem);
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "agent:\n" << Log() << "\n";
      // QEMU's own words of this launch and the one before: a relaunch that ends at once says
      // why only there.
      for (const char* log : {"pelmor-guest.log.prev", "pelmor-guest.log"}) {
        std::cerr << log << ":\n"
                  << base::ReadFile(dir_.Path(std::string("data/log/") + log)).value_or("") << "\n";
      }
    }
    units_.reset();
  }

  std::vector<std::pair<std::string, std::string>> Env() const {
    std::vector<std::pair<std::string, std::string>> env =
        testing::ServingEnv(dir_.Path("data"), Image(), kNode, "life-flock");
    env.emplace_back("CHANNEL_URL", channel_.nginx->Url("/"));
    env.emplace_back("UPDATE_KEYRING", dir_.Path("keyring.pem"));
    env.emplace_back("HEALTH_URL", "http://127.0.0.1:8099/");
    env.emplace_back("AGENT_VERSION", "v3.20261220.aaaaaaa");
    return env;
  }
  std::string Image() const { return dir_.Path("data/images/nixos.qcow2"); }
  std::string Log() const { return base::ReadFile(dir_.Path("agent.log")).value_or(""); }
  bool WaitFor(std::string_view text, base::Duration within, size_t times = 1) const {
    return testing::WaitForLog(dir_.Path("agent.log"), text, within, times);
  }

  // Publishes release `version` of the vm chain at `target`, naming `system` and shipping the
  // image at `image` compressed as the channel serves it.
  void Publish(const std::string& version, const std::string& target, const std::string& system,
               const std::string& image) {
    const std::string packed = dir_.Path("artifact.zst");
    auto z = base::RunChecked(base::Context::Background(),
                              {"zstd", "-q", "-f", "-T0", image, "-o", packed});
    ASSERT_TRUE(z) << z.error().message();
    const std::string bytes = dir_.ReadFile("artifact.zst");
    install::Manifest m{.chain = "vm",
                        .platform = "amd64",
                        .version = version,
                        .artifacts = {install::testing_support::entryOf("nixos.qcow2.zst", bytes)},
                        .system = system};
    channel_.PublishArtifact(m, "nixos.qcow2.zst", bytes);
    channel_.PublishManifest(m, target);
  }

  base::Result<api::DirectiveOutcome> UpdateVM(const std::string& target) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30min);
    auto out = api::Submit(ctx, dir_.Path("data/run/admin.sock"),
                           api::Directive{.id = "", .kind = "update-vm", .payload = target});
    cancel();
    return out;
  }

  static inline std::string skip_;
  static inline std::string setup_error_;
  static inline std::vector<std::string> images_;
  testing::TempDir dir_;
  std::unique_ptr<testing::CgroupUnits> units_;
  install::testing_support::Channel channel_;
};

TEST_F(GuestLifecycleTest, UpdateVMMovesAToBAndABadReleaseBackToB) {
  const std::string a = testing::SystemStorePath("A");
  const std::string b = testing::SystemStorePath("B");
  Publish("v1.20261226.bbbbbbb", "stable", b, images_[1]);
  testing::AgentProcess agent(PELMOR_AGENT_BINARY, Env(), dir_.Path("agent.log"),
                              dir_.Path("agent.pid"));
  ASSERT_TRUE(WaitFor("CONVERGED node=pelmor-node-life01", 300s)) << "no CONVERGED";

  auto began = std::chrono::steady_clock::now();
  auto moved = UpdateVM("stable");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->state, "done") << moved->detail;
  EXPECT_EQ(moved->detail, "now running v1.20261226.bbbbbbb");
  fmt::print("guest lifecycle: update-vm A -> B (stage, stop, swap, boot, gate, commit) in {} s\n",
             Seconds(std::chrono::steady_clock::now() - began));
  EXPECT_TRUE(WaitFor("image-upgrade: v1.20261226.bbbbbbb committed", 1s));
  EXPECT_FALSE(std::filesystem::exists(Image() + ".prev"));
  EXPECT_FALSE(std::filesystem::exists(Image() + ".next"));
  const std::string record =
      base::ReadFile(dir_.Path("data/state/guest-release.json")).value_or("");
  EXPECT_NE(record.find("v1.20261226.bbbbbbb"), std::string::npos) << record;
  // The loop adopted the channel the upgrade re-established and observes B.
  EXPECT_TRUE(WaitFor("adopting the channel the upgrade path re-established", 60s));

  // A release naming a third system but shipping A's image: the boot proves the mismatch.
  const std::string c = "/nix/store/" + std::string(32, '0') + "-pelmor-system-C";
  Publish("v1.20261227.ccccccc", "dev", c, images_[0]);
  began = std::chrono::steady_clock::now();
  auto back = UpdateVM("dev");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->state, "rolled-back") << back->detail;
  EXPECT_EQ(back->detail, "OS upgrade rolled back to " + b + ": booted " + a +
                              ", not v1.20261227.ccccccc's system " + c);
  fmt::print("guest lifecycle: a bad release rolled back to B in {} s\n",
             Seconds(std::chrono::steady_clock::now() - began));
  EXPECT_FALSE(std::filesystem::exists(Image() + ".prev"));
  EXPECT_FALSE(std::filesystem::exists(Image() + ".next"));

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto stopped = api::Submit(ctx, dir_.Path("data/run/admin.sock"),
                             api::Directive{.id = "", .kind = "stop", .payload = ""});
  cancel();
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(agent.ExitWithin(150s), 0);
}

TEST_F(GuestLifecycleTest, RecoveryRelaunchesAKilledGuestAndRestartsASilentOne) {
  std::vector<std::pair<std::string, std::string>> env = Env();
  env.emplace_back("PELMOR_GUEST_RECOVERY_WINDOW", "60s");
  testing::AgentProcess agent(PELMOR_AGENT_BINARY, env, dir_.Path("agent.log"),
                              dir_.Path("agent.pid"));
  ASSERT_TRUE(WaitFor("CONVERGED node=pelmor-node-life01", 300s)) << "no CONVERGED";

  // QEMU killed: the unit is stopped, so recovery relaunches at once.
  auto killed = std::chrono::steady_clock::now();
  units_->runner().UnitKill(platform::kGuestUnit);
  ASSERT_TRUE(WaitFor("guest-recovery: guest relaunched and converged (attempt 1)", 300s));
  fmt::print("guest lifecycle: QEMU killed to converged in {} s (TCG)\n",
             Seconds(std::chrono::steady_clock::now() - killed));

  // The guest agent stopped (frozen, so systemd does not restart it): the machine runs but stays
  // silent for the window, the gate cannot be read, so the guest is restarted and converged, and
  // the household told both ways.
  testing::DebugShell shell(dir_.Path("data/run/qmp/guest.sock"));
  auto stopped =
      shell.Run(120s, "systemctl kill --signal=STOP pelmor-guest-agent.service; echo ok");
  ASSERT_TRUE(stopped) << stopped.error().message();
  ASSERT_TRUE(WaitFor("guest-recovery: guest restarted and converged (attempt 2)", 600s));
  // The all-clear is stored just after that line: on a loaded machine, a moment after.
  std::string alerts;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms)) {
    alerts = base::ReadFile(dir_.Path("data/state/alerts.json")).value_or("");
    if (alerts.find("Pelmor: the VM is answering again") != std::string::npos) break;
  }
  EXPECT_NE(alerts.find("no answer from the VM for 1m0s. Pelmor is restarting it."),
            std::string::npos)
      << alerts;
  EXPECT_NE(alerts.find("Pelmor: the VM is answering again"), std::string::npos) << alerts;
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.ExitWithin(60s), 0);
}

}  // namespace
}  // namespace pelmor
