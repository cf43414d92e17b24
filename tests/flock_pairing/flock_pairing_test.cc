// The flock directives on a lone node, for real: `pelmor-agent run` serves the guest system image
// under TCG and takes sync, handover and unpair on its admin socket as the controller's pass
// would hand them over. One boot (and the reboot the unpair asks for) proves the flush with and
// without a mounted data volume, the three handover modes on the guest's own units, the unpair
// refusal while this node is held out, and the unpair to this node and a witness: the intent on
// disk while the guest reboots, the bring-up that carries it into the node storage
// the guest runs and clears it, the mesh kept for the next start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/poll.h"
#include "base/read_file.h"
#include "shared/api/mesh.h"
#include "testing/host/serving_fixture.h"
#include "testing/platform/debug_shell.h"

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr char kNode[] = "pelmor-node-flock01";

// The flock of this node and a diskless witness member, as the controller sends it when the
// other machine with a disk has left: this node keeps the volume alone.
api::MeshSpec AloneWithAWitness() {
  api::MeshSpec mesh;
  mesh.resource = "r0";
  mesh.device = "/dev/drbd0";
  mesh.peers = std::vector<api::MeshPeer>{
      {kNode, 0, "10.0.0.1:7789", "/dev/mapper/pelmorvol-data"},
      {"pelmor-witness", 2, "10.0.0.3:7789", ""},
  };
  mesh.witness = api::MeshWitness{"eth3", "10.8.0.2/24", "10.8.0.2:7790", "witness.example:443",
                                  "witness.example"};
  return mesh;
}

class FlockPairingTest : public testing::ServingFixture {
 protected:
  static void SetUpTestSuite() { PrepareImage(PELMOR_AGENT_BINARY, PELMOR_GUEST_AGENT_BINARY); }

  std::unique_ptr<testing::AgentProcess> Start() {
    EnvVars env = ServingEnvFor(kNode, "flock-e2e");
    // A node that can reach a cloud witness; the forwarder itself only runs for a flock with two
    // members that hold a disk, which this test never has.
    env.emplace_back("FORWARDER_BIN", "/usr/bin/true");
    env.emplace_back("WITNESS_CERT", dir_.Path("witness.crt"));
    env.emplace_back("WITNESS_KEY", dir_.Path("witness.key"));
    env.emplace_back("WITNESS_CA", dir_.Path("witness-ca.pem"));
    // The unpair reboots the guest: a loaded machine boots a TCG guest slowly.
    env.emplace_back("BRINGUP_BUDGET", "15m");
    return StartAgent(std::move(env));
  }
  // A command in the guest, through its debug console.
  std::string InGuest(const std::string& command) {
    if (!shell_) shell_ = std::make_unique<testing::DebugShell>(QmpSock());
    auto out = shell_->Run(180s, command);
    EXPECT_TRUE(out) << command << ": " << out.error().message();
    return out.value_or("");
  }
  std::string Chain() {
    return InGuest(
        "echo $(systemctl is-active pelmor-chain.target) "
        "$(systemctl show -p LoadState --value pelmor-chain.target)");
  }
  std::string IntentPath() const { return dir_.Path("data/state/mesh.json.convert"); }
  std::string MeshPath() const { return dir_.Path("data/state/mesh.json"); }

  std::unique_ptr<testing::DebugShell> shell_;
};

TEST_F(FlockPairingTest, SyncHandoverAndUnpairToThisNodeAndAWitness) {
  const std::string converged = std::string("CONVERGED node=") + kNode + " role=anchor";
  auto agent = Start();
  ASSERT_TRUE(WaitFor(converged, 900s)) << "no CONVERGED";
  ASSERT_EQ(Chain(), "active loaded");

  // sync: this image has no data volume, so nothing is flushed; with a mount there (a folder
  // bound onto itself) the guest flushes it.
  api::DirectiveOutcome skipped = Ask("sync");
  EXPECT_EQ(skipped.state, "done");
  EXPECT_EQ(skipped.detail, "skipped: data volume not mounted here");
  ASSERT_EQ(
      InGuest(
          "mkdir /var/lib/pelmor && mount --bind /var/lib/pelmor /var/lib/pelmor && echo bound"),
      "bound");
  api::DirectiveOutcome synced = Ask("sync");
  EXPECT_EQ(synced.state, "done");
  EXPECT_EQ(synced.detail, "synced");
  EXPECT_TRUE(WaitFor("directive kind=sync: synced", 1s));

  // handover: flushed first, then the lone node's chain goes down and comes straight back.
  api::DirectiveOutcome handed = Ask("handover");
  EXPECT_EQ(handed.state, "done") << handed.detail;
  EXPECT_TRUE(WaitFor("directive kind=handover: handing the work to a peer", 1s));
  EXPECT_TRUE(WaitFor("directive kind=handover: pre-eviction sync: synced", 1s));
  EXPECT_EQ(Chain(), "active loaded");
  ASSERT_EQ(InGuest("umount /var/lib/pelmor && rmdir /var/lib/pelmor && echo unbound"), "unbound");

  // handover keep-masked: the chain stays down, masked, and this node is no longer primary, so
  // an unpair is refused before anything is written.
  api::DirectiveOutcome out = Ask("handover", "keep-masked");
  EXPECT_EQ(out.state, "done") << out.detail;
  EXPECT_TRUE(
      WaitFor("directive kind=handover: pre-eviction sync: skipped: data volume not "
              "mounted here",
              1s));
  EXPECT_EQ(Chain(), "inactive masked");
  const std::string mesh = *base::EncodeJson(AloneWithAWitness());
  api::DirectiveOutcome refused = Ask("unpair", mesh);
  EXPECT_EQ(refused.state, "failed");
  EXPECT_EQ(refused.detail,
            "unpair: refused -- the remaining member must be serving and UpToDate, and this "
            "machine is primary=false quorate=true diskful=true uptodate=true");
  EXPECT_FALSE(std::filesystem::exists(IntentPath()));
  EXPECT_FALSE(std::filesystem::exists(MeshPath()));

  // handover unmask: released, the chain runs again.
  api::DirectiveOutcome released = Ask("handover", "unmask");
  EXPECT_EQ(released.state, "done") << released.detail;
  EXPECT_EQ(Chain(), "active loaded");
  api::DirectiveOutcome unknown = Ask("handover", "sideways");
  EXPECT_EQ(unknown.state, "failed");
  EXPECT_EQ(unknown.detail, "unknown handover mode \"sideways\"");

  // unpair to this node and a witness: the intent is on disk before the guest goes down and
  // while it boots again; the bring-up hands it to the guest's storage run and clears it.
  const std::string boot = InGuest("cat /proc/sys/kernel/random/boot_id");
  ASSERT_FALSE(boot.empty());
  const size_t converged_before = Count(converged);
  auto unpaired = std::async(std::launch::async, [&] { return Ask("unpair", mesh, 30min); });
  std::string intent_seen;
  {
    auto [wait, cancel] = base::WithTimeout(base::Context::Background(), 30min);
    (void)base::PollUntil(wait, base::RealClock(), 20ms, [&]() -> base::Result<bool> {
      intent_seen = base::ReadFile(IntentPath()).value_or("");
      return !intent_seen.empty() || unpaired.wait_for(0s) == std::future_status::ready;
    });
    cancel();
  }
  EXPECT_EQ(intent_seen, "disable\n");
  api::DirectiveOutcome done = unpaired.get();
  EXPECT_EQ(done.state, "done") << done.detail;
  EXPECT_TRUE(WaitFor(std::string("unpair: the flock has ended; ") + kNode +
                          " keeps the volume alone -- recording it and rebooting the guest to drop "
                          "DRBD",
                      1s));
  EXPECT_TRUE(
      WaitFor(R"(storage: carrying the one-shot convert intent "disable" into this bring-up)", 1s));
  EXPECT_TRUE(
      WaitFor(std::string("directive unpair applied: ") + kNode + " runs its volume alone", 1s));
  EXPECT_EQ(Count(converged), converged_before + 1);
  EXPECT_FALSE(std::filesystem::exists(IntentPath()));
  EXPECT_EQ(base::ReadFile(MeshPath()).value_or(""), mesh);
  EXPECT_EQ(std::filesystem::status(MeshPath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A new boot of the guest, whose storage run was told to drop DRBD and names no witness.
  shell_.reset();
  const std::string boot_after = InGuest("cat /proc/sys/kernel/random/boot_id");
  EXPECT_NE(boot_after, boot);
  const std::string storage = InGuest("cat /run/pelmor/node-storage.json");
  EXPECT_THAT(storage, HasSubstr(R"("convert": "disable")"));
  EXPECT_THAT(storage, ::testing::Not(HasSubstr("10.8.0.2")));
  EXPECT_EQ(Chain(), "active loaded");

  // The next start takes the kept mesh, with nothing left to carry.
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->ExitWithin(30s), 0);
  auto second = Start();
  EXPECT_TRUE(WaitFor("paired mesh restored from cache: r0, 2 peers (cloud witness: true)", 120s));
  ASSERT_TRUE(WaitFor(converged, 300s, converged_before + 2));
  EXPECT_EQ(Count("storage: carrying the one-shot convert intent"), 1u);

  api::DirectiveOutcome stopped = Ask("stop");
  EXPECT_EQ(stopped.state, "done");
  EXPECT_EQ(second->ExitWithin(150s), 0);
}

}  // namespace
}  // namespace pelmor
