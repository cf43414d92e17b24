// The re-parent decision on real links: the pretend LAN's PC, its NIC eth0 in the bridge, plus a
// veth eth1 on the same LAN (same wire), eth2 on another LAN of the same subnet with its own
// router, eth3 on another subnet. The test runs again inside the PC's namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "agent/host/network/network_record.h"
#include "agent/host/network/reparent.h"
#include "agent/nic/linux_inventory.h"
#include "base/process.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/pretend_lan_fixture.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using namespace std::chrono_literals;

const base::Context kBg = base::Context::Background();

// Runs the ip tool with an argument list rather than a shell line, so names need no quoting. The
// output is dropped; callers care only whether the command succeeded.
base::Status ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  base::Result<std::string> out = base::RunChecked(kBg, args);
  if (!out) return base::Fail(out.error());
  return {};
}

class ReparentNetns : public testing::PretendLanTest {
 protected:
  ReparentNetns() : PretendLanTest("prep", "PELMOR_REPARENT_NETNS_INSIDE", /*dnsmasq=*/false) {}

  // The outer process builds the extra LANs once the base fixture has made the first. The run
  // inside the namespace returns early, because the links are already there and building them
  // again would fail.
  void SetUp() override {
    PretendLanTest::SetUp();
    if (inside() || IsSkipped() || HasFatalFailure()) return;
    const std::string pc = lan_->Pc();
    others_ = {lan_->Name() + "-b", lan_->Name() + "-c"};
    // The first extra router has the address and mask of the pretend LAN's own router but a
    // different MAC, which makes it the same subnet on another wire. The second has a different
    // address range altogether.
    const char* routers[] = {"198.18.0.1/15", "10.9.0.1/24"};
    const char* macs[] = {"02:18:00:00:00:02", "02:09:00:00:00:01"};
    for (size_t i = 0; i < others_.size(); ++i) {
      ASSERT_TRUE(ip({"netns", "add", others_[i]}));
      ASSERT_TRUE(ip({"-n", others_[i], "link", "add", "lan0", "type", "bridge"}));
      ASSERT_TRUE(ip({"-n", others_[i], "link", "set", "lan0", "address", macs[i]}));
      ASSERT_TRUE(ip({"-n", others_[i], "addr", "add", routers[i], "dev", "lan0"}));
      ASSERT_TRUE(ip({"-n", others_[i], "link", "set", "lan0", "up"}));
    }
    // One row for each of eth1, eth2 and eth3: the namespace its far end is plugged into, then its
    // address, gateway and metric. The first goes to the pretend LAN itself, so it shares the wire
    // with eth0.
    struct Port {
      std::string ns, addr, gw, metric;
    } ports[] = {{lan_->Lan(), "198.18.0.21/15", "198.18.0.1", "200"},
                 {others_[0], "198.18.0.22/15", "198.18.0.1", "300"},
                 {others_[1], "10.9.0.5/24", "10.9.0.1", "400"}};
    // Row n becomes the pair eth(n+1) and pc(n+1), so row 0 joins eth1 in the PC to pc1 on the
    // LAN's bridge. Each eth starts down, which leaves the test to choose the single candidate.
    for (int n = 0; n < 3; ++n) {
      const std::string eth = "eth" + std::to_string(n + 1), peer = "pc" + std::to_string(n + 1);
      ASSERT_TRUE(ip({"link", "add", eth, "netns", pc, "type", "veth", "peer", "name", peer,
                      "netns", ports[n].ns}));
      ASSERT_TRUE(ip({"-n", ports[n].ns, "link", "set", peer, "master", "lan0", "up"}));
      ASSERT_TRUE(ip({"-n", pc, "addr", "add", ports[n].addr, "dev", eth}));
      ASSERT_TRUE(ip({"-n", pc, "link", "set", eth, "down"}));
    }
  }

  void TearDown() override {
    if (inside()) return;
    // Results are ignored because SetUp may have stopped halfway and left some namespaces unmade.
    // The base fixture comes down last, as the extra LANs were built on top of it.
    for (const std::string& ns : others_) (void)ip({"netns", "del", ns});
    PretendLanTest::TearDown();
  }

  std::vector<std::string> others_;
};

// One candidate up at a time, with its default route.
void only(const std::string& eth, const std::string& gw, const std::string& metric) {
  // The loop covers all three links each time, so the candidate of the previous case goes down
  // before the next one is judged.
  for (const char* other : {"eth1", "eth2", "eth3"}) {
    ASSERT_TRUE(ip({"link", "set", other, other == eth ? "up" : "down"}));
  }
  // Linux drops a link's routes when it goes down, so the route is set after the link is up. Using
  // replace makes the call work whether or not such a route exists.
  ASSERT_TRUE(ip({"route", "replace", "default", "via", gw, "dev", eth, "metric", metric}));
}

TEST_F(ReparentNetns, SameWireSameSubnetAndElsewhere) {
  // The outer run only starts this same test again inside the PC's namespace; everything below
  // happens there, on that namespace's links.
  if (!inside()) return runInside();
  // The links here are virtual, so veth has to be listed as a hardware kind for the inventory to
  // accept them as adapters.
  nic::LinuxInventory platform{{.hardware_kinds = {"veth"}}};
  nic::Inventory inventory(platform);
  testing::TempDir dir;
  testing::LogCapture log;
  Config cfg;
  cfg.assignment_cache = dir.Path("state/assignment.json");
  // Cuts both the 5 minute and the 30 minute wait to one second, so a single later call at t0 + 1s
  // is enough for either relation.
  cfg.reparent_tier = 1s;
  nic::Spec spec;
  spec.parent = nic::kBridgeName;
  spec.bridge = true;
  cfg.net->Set(spec);
  // The record has to be written while eth0 still has its link, because it is what every candidate
  // is compared with. The check that follows makes sure the router's MAC was learnt; without it
  // the same wire could not be told from the same subnet.
  writeNetworkRecord(cfg, nic::Read(kBg, inventory, nic::kBridgeName), RecordDeps{inventory},
                     log.log());
  ASSERT_FALSE(recordedNetwork(cfg).gateway_mac.empty());
  std::vector<std::string> steps;
  // The steps are noted and not carried out, so eth0 stays the bridge's member and every case
  // starts from the same outage. The rebuild notes nothing, as a parent that is the product's
  // bridge takes the swap path.
  const ReparentDeps deps{
      .inventory = inventory,
      .config_file = "/etc/pelmor/config.env",
      .swap = [&](const base::Context&, const std::string& bridge,
                  const std::string& to) -> base::Status {
        steps.push_back("swap " + bridge + " " + to);
        return {};
      },
      .rebuild = [&](const base::Context&, const nic::Spec&) -> base::Status { return {}; },
      .rescue = [&](const base::Context&) -> base::Status {
        steps.push_back("rescue");
        return {};
      },
      .record = [&](const base::Context&) { steps.push_back("record"); }};

  ASSERT_TRUE(ip({"link", "set", "eth0", "down"}));  // the NIC in the bridge loses its link
  // Time is passed in as an argument, so the test steps the clock by adding to t0 and never sleeps
  // through a wait.
  const base::Time t0 = base::RealClock().Now();
  struct Case {
    const char* eth;
    const char* gw;
    const char* metric;
    nic::Relation relation;
    bool moves;
  } cases[] = {{"eth1", "198.18.0.1", "200", nic::kSameWire, true},
               {"eth2", "198.18.0.1", "300", nic::kSameSubnet, true},
               {"eth3", "10.9.0.1", "400", nic::kElsewhere, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eth);
    only(c.eth, c.gw, c.metric);
    // The router's MAC is learnt afresh on each LAN.
    (void)ip({"neigh", "flush", "all"});
    // A new reparenter for each case starts its outage clock at t0; a reused one would carry over
    // the clock and the last message.
    reparenter r;
    auto [none, rel] = r.consider(kBg, cfg, t0, log.log(), deps);
    // On the first pass the full second is still left, so no device is named, but the relation is
    // already reported, for the refused case as well.
    EXPECT_EQ(none, "");
    EXPECT_EQ(rel, c.relation);
    // Now the remaining time is zero and the move is due. For eth3 no waiting helps, so the name
    // stays empty.
    auto [dev, again] = r.consider(kBg, cfg, t0 + 1s, log.log(), deps);
    EXPECT_EQ(dev, c.moves ? c.eth : "");
    if (c.moves) {
      {
        class Alerts final : public notify::Notifier {
         public:
          base::Status Notify(const base::Context&, const notify::Alert& a) override {
            keys.push_back(a.key);
            return {};
          }
          std::vector<std::string> keys;
        } n;
        steps.clear();
        // The order checked next is the contract: the member is swapped before the guest restarts,
        // and the LAN is recorded last.
        ASSERT_TRUE(reparent(cfg, kBg, &n, dev, again, log.log(), deps));
        EXPECT_THAT(steps, ::testing::ElementsAre("swap Pelmor bridge " + std::string(c.eth),
                                                  "rescue", "record"));
        EXPECT_THAT(n.keys, ::testing::ElementsAre("reparent"));
      }
    }
  }
  EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::HasSubstr(
                               "network: eth0 has lost its link; the guest is running with a "
                               "dead NIC")));
  // The refusal must name both the lost adapter and the candidate, so that someone reading the log
  // can tell which move was turned down.
  EXPECT_THAT(log.Lines(),
              ::testing::Contains(::testing::HasSubstr(
                  "network: eth0 is gone and eth3 is not demonstrably the same network "
                  "(elsewhere) -- NOT re-parenting on my own.")));
}

}  // namespace
}  // namespace pelmor::host
