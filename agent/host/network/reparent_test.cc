/*
 * Tests the re-parenting decision and the move itself on fake adapters with a made-up clock. A
 * typical test records the LAN, cables a candidate, unplugs eth0 and then calls consider() with
 * chosen times, reading both its answer and the log. The move's outside steps are noted in a list,
 * so their order can be compared. The last test covers the separate check for a clash between the
 * private subnet and the LAN the machine is on.
 */
#include "agent/host/network/reparent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/host/network/network_record.h"
#include "testing/log_capture.h"
#include "testing/nic/fake_network.h"
#include "testing/probe_notifier.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

const base::Context kBg = base::Context::Background();
// The MAC of the router on the recorded LAN. A candidate whose router answers with it counts as
// being on the same wire.
constexpr char kRouterMac[] = "02:00:00:00:01:01";

// The PC's NIC eth0 in the product's bridge; eth1 cabled to the same router, eth2 to another
// router on the same subnet, eth3 on another subnet.
class ReparentTest : public ::testing::Test {
 protected:
  // eth1 to eth3 have a link but no address or route until cable() gives them one, so a test picks
  // its candidate by cabling it. The bridge holds both the LAN address and the host's private
  // address, and the spec lists the latter as the machine's own.
  void SetUp() override {
    for (const char* name : {"eth0", "eth1", "eth2", "eth3"}) {
      net_.Add({.name = name, .if_type = nic::kIfTypeEthernet, .up = true, .ip_bound = true});
    }
    net_.AddBridge(nic::kBridgeName, {"eth0"});
    net_.Find(nic::kBridgeName)->up = true;
    net_.SetPrefixes(nic::kBridgeName, {"192.168.1.20/24", "10.77.0.1/24"});
    net_.AddRoute4(nic::kBridgeName, "0.0.0.0/0", "192.168.1.1", 10);
    cfg_.assignment_cache = dir_.Path("state/assignment.json");
    cfg_.system_cidr = "10.77.0.2/24";
    cfg_.system_host_cidr = "10.77.0.1/24";
    nic::Spec spec;
    spec.parent = nic::kBridgeName;
    spec.bridge = true;
    spec.system_tap = nic::kTapName;
    spec.addrs = {{"10.77.0.1/24", nic::kBridgeName}};
    cfg_.net->Set(spec);
  }

  // eth_n on a LAN: its address and default route, and the router's MAC.
  void cable(const std::string& dev, const std::string& cidr, const std::string& router,
             const std::string& mac) {
    net_.SetPrefixes(dev, {cidr});
    // The metric of 100 is worse than the bridge's 10, as for a second adapter beside the main
    // one.
    net_.AddRoute4(dev, "0.0.0.0/0", router, 100);
    // The neighbour entry is set by router address and not by device, so a later call for the same
    // address decides which MAC is seen.
    net_.SetNeighbour(router, mac);
  }

  void recordHere() {
    net_.SetNeighbour("192.168.1.1", kRouterMac);
    writeNetworkRecord(cfg_, nic::Read(kBg, inventory_, nic::kBridgeName), RecordDeps{inventory_},
                       log_.log());
  }

  // The bridge goes down along with its only adapter, as a bridge without a live port would.
  void unplug() {
    net_.Find("eth0")->up = false;
    net_.Find(nic::kBridgeName)->up = false;
  }

  // Each step succeeds and leaves a line in steps_, but changes nothing in net_, so a test can
  // tell what was asked for without the fake adapters moving.
  ReparentDeps deps() {
    return {.inventory = inventory_,
            .config_file = "/etc/pelmor/config.env",
            .swap = [this](const base::Context&, const std::string& bridge,
                           const std::string& to) -> base::Status {
              steps_.push_back("swap " + bridge + " " + to);
              return {};
            },
            .rebuild = [this](const base::Context&, const nic::Spec& s) -> base::Status {
              steps_.push_back("rebuild " + s.parent);
              return {};
            },
            .rescue = [this](const base::Context&) -> base::Status {
              steps_.push_back("rescue");
              return {};
            },
            .record = [this](const base::Context&) { steps_.push_back("record"); }};
  }

  testing::FakeNetwork net_;
  nic::Inventory inventory_{net_};
  testing::TempDir dir_;
  testing::LogCapture log_;
  Config cfg_;
  std::vector<std::string> steps_;
  // A fixed, non-zero start: the reparenter uses the zero time to mean that nothing is gone, so an
  // outage must not begin there.
  base::Time t0_ = base::Time(std::chrono::sys_days{std::chrono::January / 1 / 2024});
};

// Follows one outage from the first notice to the alert, checking the countdown on the way and
// then the move it leads to.
TEST_F(ReparentTest, SameWireCountsDownThenSwapsRestartsRecordsAndAlerts) {
  recordHere();
  cable("eth1", "192.168.1.21/24", "192.168.1.1", kRouterMac);
  unplug();
  reparenter r;
  auto [dev, rel] = r.consider(kBg, cfg_, t0_, log_.log(), deps());
  EXPECT_EQ(dev, "");
  EXPECT_EQ(rel, nic::kSameWire);
  EXPECT_THAT(log_.Lines(), Contains(HasSubstr("network: eth0 has lost its link; the guest is "
                                               "running with a dead NIC")));
  EXPECT_THAT(log_.Lines(),
              Contains(HasSubstr("network: eth0 is gone; eth1 is same-wire, re-parenting in 5m0s "
                                 "unless it comes back")));
  (void)r.consider(kBg, cfg_, t0_ + 15s, log_.log(), deps());
  // 15 s of the 5 minutes have passed, leaving 285 s. The text differs from the earlier line, so
  // it is logged rather than dropped as a repeat.
  EXPECT_THAT(log_.Lines(), Contains(HasSubstr("re-parenting in 4m45s")));
  // At exactly 5 minutes the remaining time is zero, which already counts as due.
  std::tie(dev, rel) = r.consider(kBg, cfg_, t0_ + 5min, log_.log(), deps());
  ASSERT_EQ(dev, "eth1");

  testing::ProbeNotifier n;
  ASSERT_TRUE(reparent(cfg_, kBg, &n, dev, rel, log_.log(), deps()));
  // The parent is the product's bridge, so the member is swapped and no rebuild appears in the
  // list.
  EXPECT_THAT(steps_, ::testing::ElementsAre("swap Pelmor bridge eth1", "rescue", "record"));
  ASSERT_EQ(n.Got().size(), 1u);
  EXPECT_EQ(n.Got()[0].key, "reparent");
  EXPECT_EQ(n.Got()[0].body,
            "the VM's network hung off eth0, which disappeared or lost its link; it now hangs off "
            "eth1 (same-wire). The VM was restarted to make the change. If you did not expect "
            "this, check the cabling and which network this machine is on.");
  EXPECT_THAT(log_.Lines(), Contains(HasSubstr("network: re-parenting the guest's L2 from eth0 "
                                               "onto eth1 (same-wire)")));
}

// Tries each tier one second before it is due and at the due time. A tier of 10 minutes must not
// stretch the 5 minute wait, and zero means that none is set.
TEST_F(ReparentTest, TierShortensTheWaitAndNeverLengthensIt) {
  recordHere();
  cable("eth1", "192.168.1.21/24", "192.168.1.1", kRouterMac);
  unplug();
  struct Case {
    base::Duration tier, due;
  } cases[] = {{1s, 1s}, {1min, 1min}, {10min, 5min}, {0s, 5min}};
  // Each tier gets its own reparenter, so its outage starts at t0 rather than continuing the
  // previous one. For the tier of 1 s the second call falls on t0 again.
  for (const Case& c : cases) {
    cfg_.reparent_tier = c.tier;
    reparenter r;
    EXPECT_EQ(r.consider(kBg, cfg_, t0_, log_.log(), deps()).first, "");
    EXPECT_EQ(r.consider(kBg, cfg_, t0_ + c.due - 1s, log_.log(), deps()).first, "");
    EXPECT_EQ(r.consider(kBg, cfg_, t0_ + c.due, log_.log(), deps()).first, "eth1");
  }
}

// A short return of the link must cost the candidate all the time it had gathered, so a flapping
// cable does not add up to a move.
TEST_F(ReparentTest, ComingBackResetsTheCountdown) {
  recordHere();
  cable("eth1", "192.168.1.21/24", "192.168.1.1", kRouterMac);
  unplug();
  reparenter r;
  (void)r.consider(kBg, cfg_, t0_, log_.log(), deps());
  net_.Find("eth0")->up = true;
  EXPECT_EQ(r.consider(kBg, cfg_, t0_ + 4min, log_.log(), deps()).first, "");
  EXPECT_THAT(log_.Lines(), Contains(HasSubstr("network: eth0 is back; nothing to re-parent")));
  unplug();
  // Counted from t0 this would be past the 5 minutes, but the outage began anew at this call. The
  // move is therefore due at 6 + 5 = 11 minutes.
  EXPECT_EQ(r.consider(kBg, cfg_, t0_ + 6min, log_.log(), deps()).first, "");
  EXPECT_EQ(r.consider(kBg, cfg_, t0_ + 11min, log_.log(), deps()).first, "eth1");
}

// The three parts build on each other: no record yet, then a record that does not match, and last
// the same mismatch with the adapter named in the configuration.
TEST_F(ReparentTest, RefusesWithoutProofAndNamedMovesAtOnce) {
  cable("eth3", "10.9.0.5/24", "10.9.0.1", "02:00:00:00:03:01");
  unplug();
  {
    // No record: refused, said once however long the outage lasts.
    reparenter r;
    // The calls are an hour apart, well past both waits, which shows that time alone never stands
    // in for proof.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(r.consider(kBg, cfg_, t0_ + i * 1h, log_.log(), deps()).first, "");
    }
    int refusals = 0;
    for (const std::string& line : log_.Lines()) {
      if (line.find("there is no record of the LAN this node last served on, so nothing can say "
                    "whether eth3 is the same one -- NOT re-parenting on my own. Set NIC=eth3 in "
                    "/etc/pelmor/config.env and restart pelmor-agent if this move is "
                    "intended") != std::string::npos) {
        ++refusals;
      }
    }
    EXPECT_EQ(refusals, 1);
  }
  // The record is written only now because the part above needs it missing. The bridge keeps its
  // address and route in the fake even when unplugged, so its LAN can still be read.
  recordHere();
  {
    // Another subnet: refused with both fingerprints.
    reparenter r;
    auto [dev, rel] = r.consider(kBg, cfg_, t0_, log_.log(), deps());
    EXPECT_EQ(dev, "");
    EXPECT_EQ(rel, nic::kElsewhere);
    EXPECT_THAT(log_.Lines(),
                Contains(HasSubstr("network: eth0 is gone and eth3 is not demonstrably the same "
                                   "network (elsewhere) -- NOT re-parenting on my own. Recorded: "
                                   "[Pelmor bridge mac=")));
  }
  // Named by NIC: at once.
  cfg_.nic_override = "eth3";
  // A new reparenter makes this the first pass of an outage, so the immediate answer shows that a
  // named adapter skips the countdown.
  reparenter r;
  auto [dev, rel] = r.consider(kBg, cfg_, t0_, log_.log(), deps());
  EXPECT_EQ(dev, "eth3");
  EXPECT_EQ(rel, nic::kElsewhere);
}

// Cabling sets the recorded router's MAC, and the next call replaces it. eth2 then matches in
// subnet and router address but not in MAC, which is weaker proof and so earns the longer wait.
TEST_F(ReparentTest, SameSubnetWaitsHalfAnHour) {
  recordHere();
  cable("eth2", "192.168.1.22/24", "192.168.1.1", kRouterMac);
  net_.SetNeighbour("192.168.1.1", "02:00:00:00:02:01");  // another router answers now
  unplug();
  reparenter r;
  auto [dev, rel] = r.consider(kBg, cfg_, t0_, log_.log(), deps());
  EXPECT_EQ(rel, nic::kSameSubnet);
  EXPECT_THAT(log_.Lines(), Contains(HasSubstr("re-parenting in 30m0s")));
}

// The cases build on one another: first just the machine's own address, then its own routes as
// well, and finally a route that belongs to someone else.
TEST_F(ReparentTest, MovedLANTellsForeignUseFromTheMachinesOwn) {
  testing::ProbeNotifier n;
  checkMovedLAN(cfg_, kBg, net_, &n, log_.log());
  // The private address on the bridge lies inside the checked subnet but is listed in the spec, so
  // it does not count as a clash. The result is still sent, as resolved, which can close an alert
  // raised earlier.
  ASSERT_EQ(n.Got().size(), 1u);
  EXPECT_EQ(n.Got()[0].kind, "resolved") << n.Got()[0].body;
  EXPECT_EQ(n.Got()[0].body,
            "nothing on the network this machine is on now overlaps 10.77.0.2/24.");

  // The host route to the guest and the address's on-link route are the machine's own too.
  nic::Spec spec = *cfg_.net->Get();
  spec.routes = {{"10.77.0.2", nic::kBridgeName, "10.77.0.1"}};
  cfg_.net->Set(spec);
  net_.AddRoute4(nic::kBridgeName, "10.77.0.2/32", "0.0.0.0", 0);
  net_.AddRoute4(nic::kBridgeName, "10.77.0.0/24", "0.0.0.0", 0);
  checkMovedLAN(cfg_, kBg, net_, &n, log_.log());
  EXPECT_EQ(n.Got().back().kind, "resolved");

  // A foreign 10.x route over the private subnet.
  cable("eth1", "192.168.1.21/24", "192.168.1.1", kRouterMac);
  net_.AddRoute4("eth1", "10.77.0.0/16", "192.168.1.1", 0);
  checkMovedLAN(cfg_, kBg, net_, &n, log_.log());
  // The same check now raises the alert instead of resolving it, and the body has to name both
  // ranges and where the clash was found.
  EXPECT_EQ(n.Got().back().kind, "open");
  EXPECT_EQ(n.Got().back().body,
            "this machine numbers itself from 10.77.0.2/24, drawn when it was on a different "
            "network; 10.77.0.0/16 is now also in use here (a route on this host). The address "
            "the household uses is unaffected. This is NOT fixed automatically -- the subnet is "
            "shared with this machine's peers, so re-drawing it here would break them.");
}

}  // namespace
}  // namespace pelmor::host
