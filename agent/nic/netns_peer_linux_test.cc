// The seam on real links: each test builds its own network namespaces (three LANs, each a bridge
// whose own address is the router, and a PC with veths into them and a tap), then runs again
// inside the PC's namespace under `ip netns exec`, which also mounts that namespace's sysfs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "agent/nic/bridge.h"
#include "agent/nic/fingerprint.h"
#include "agent/nic/linux_inventory.h"
#include "agent/nic/linux_link_tool.h"
#include "agent/nic/selection.h"
#include "base/process.h"
#include "base/runner.h"
#include "base/strings.h"
#include "testing/peer.h"

namespace pelmor::nic {
namespace {

// Set by runInside for the child process. It is what tells the run that builds the namespaces from
// the run that does the checks.
constexpr char kInsideEnv[] = "PELMOR_NIC_NETNS_INSIDE";
const char* const kRouter1Mac = "02:00:00:00:01:01";
const char* const kRouter2Mac = "02:00:00:00:02:01";

base::Context bg() { return base::Context::Background(); }

bool inside() { return std::getenv(kInsideEnv) != nullptr; }

class NicNetns : public ::testing::Test {
 protected:
  // Builds the network in the parent run only. The child finds it ready, and building again there
  // would nest a second one inside the PC's namespace.
  void SetUp() override {
    if (inside()) return;
    if (::geteuid() != 0) PELMOR_SKIP_WITHOUT_PEER("network namespaces need root");
    if (!base::LookPath("ip") || !base::LookPath("ethtool")) {
      PELMOR_SKIP_WITHOUT_PEER("the ip and ethtool tools are needed");
    }
    // The process id keeps the namespace names of test programs running side by side from
    // colliding.
    const std::string id = std::to_string(::getpid());
    pc_ = "pnic-pc-" + id;
    for (int i = 1; i <= 3; ++i) lans_.push_back("pnic-lan" + std::to_string(i) + "-" + id);
    if (!ip({"netns", "add", pc_})) {
      pc_.clear();
      PELMOR_SKIP_WITHOUT_PEER("cannot make a network namespace");
    }
    const char* routers[] = {"192.168.50.1/24", "192.168.50.1/24", "10.9.0.1/24"};
    const char* macs[] = {kRouter1Mac, kRouter2Mac, "02:00:00:00:03:01"};
    // An ASSERT that fails in SetUp also keeps the test body from running, so no test starts on a
    // half-built network.
    for (size_t i = 0; i < lans_.size(); ++i) {
      const std::string& lan = lans_[i];
      ASSERT_TRUE(ip({"netns", "add", lan}));
      ASSERT_TRUE(ip({"-n", lan, "link", "add", "br0", "type", "bridge"}));
      ASSERT_TRUE(ip({"-n", lan, "link", "set", "br0", "address", macs[i]}));
      ASSERT_TRUE(ip({"-n", lan, "addr", "add", routers[i], "dev", "br0"}));
      ASSERT_TRUE(ip({"-n", lan, "link", "set", "br0", "up"}));
    }
    // eth0 and eth1 on LAN 1, eth2 on LAN 2 (same subnet, another router), eth3 on LAN 3,
    // eth4 on LAN 1 without an address.
    struct Port {
      int lan;
      const char* addr;
      const char* metric;
    };
    // The lowest metric wins, so eth0 (10) carries the default route at first and eth1 (20) takes
    // over when eth0 goes down.
    const Port ports[] = {{0, "192.168.50.20/24", "10"},
                          {0, "192.168.50.21/24", "20"},
                          {1, "192.168.50.22/24", "30"},
                          {2, "10.9.0.5/24", "40"},
                          {0, "", ""}};
    for (int n = 0; n < 5; ++n) {
      const std::string eth = "eth" + std::to_string(n), peer = "p" + std::to_string(n);
      const std::string& lan = lans_[ports[n].lan];
      // Both ends of the veth are created straight in their namespaces, so no eth0 appears in the
      // host's own namespace, where that name may be taken.
      ASSERT_TRUE(ip({"link", "add", "name", eth, "netns", pc_, "type", "veth", "peer", "name",
                      peer, "netns", lan}));
      ASSERT_TRUE(ip({"-n", lan, "link", "set", peer, "master", "br0", "up"}));
      ASSERT_TRUE(ip({"-n", pc_, "link", "set", eth, "up"}));
      // eth4 stops here: its link is up, but it gets no address and no default route.
      if (*ports[n].addr == '\0') continue;
      ASSERT_TRUE(ip({"-n", pc_, "addr", "add", ports[n].addr, "dev", eth}));
      std::string gw = ports[n].lan == 2 ? "10.9.0.1" : "192.168.50.1";
      ASSERT_TRUE(ip({"-n", pc_, "route", "add", "default", "via", gw, "dev", eth, "metric",
                      ports[n].metric}));
    }
    // The tap is left down and unopened, which gives the inventory a device without a carrier.
    ASSERT_TRUE(ip({"-n", pc_, "tuntap", "add", "dev", "tap0", "mode", "tap"}));
  }

  // Deleting a namespace takes its bridges, veths and taps with it, so nothing is removed one by
  // one. The child must leave this to the parent, which still owns the namespaces.
  void TearDown() override {
    if (inside()) return;
    for (const std::string& ns : lans_) (void)ip({"netns", "del", ns});
    if (!pc_.empty()) (void)ip({"netns", "del", pc_});
  }

  // Runs the current test again inside the PC's namespace and reports its outcome here.
  void runInside() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    // The link gives the full path of the running program, whatever name or relative path it was
    // started with.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    base::RunOptions options;
    options.env = {{kInsideEnv, "1"}};
    // Bounds the child, so that a hang inside the namespace ends as a failure of this test.
    auto [ctx, cancel] = base::WithTimeout(bg(), std::chrono::seconds(240));
    base::RunResult child =
        base::Run(ctx, {"ip", "netns", "exec", pc_, self, "--gtest_filter=" + name}, options);
    cancel();
    // An exit status of zero is not enough: gtest also exits with zero when the filter matches
    // nothing or the test was skipped. The line for exactly one passed test rules out both.
    EXPECT_TRUE(child.ok() && child.output.find("[  PASSED  ] 1 test.") != std::string::npos)
        << name << " inside " << pc_ << ": " << base::MessageOf(child.status) << "\n"
        << child.output;
  }

  // A failed command is recorded here with its message, and the returned false lets ASSERT_TRUE in
  // SetUp stop at that command.
  static bool ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    base::Result<std::string> out = base::RunChecked(bg(), args);
    EXPECT_TRUE(out) << out.error().message();
    return out.has_value();
  }

  std::string pc_;
  std::vector<std::string> lans_;
};

// The PC's own namespace, from inside.
struct Pc {
  // Counts veth links as hardware, which lets the virtual ports stand in for physical adapters;
  // the tap is still not hardware. The members below refer to this one and to each other, so their
  // order matters.
  LinuxInventory platform{{.hardware_kinds = {"veth"}}};
  base::OsCommandRunner runner;
  LinuxLinkTool tool{runner, platform};
  Inventory inventory{platform};

  std::string sh(std::vector<std::string> argv) {
    base::Result<std::string> out = base::RunChecked(bg(), argv);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : std::string();
  }
  // Keeps the two checksum summary lines of the ethtool listing, in its order, so that states can
  // be compared as text, such as "rx-checksumming: off\ntx-checksumming: off\n". Its indented
  // detail lines do not match the prefixes.
  std::string offloads(const std::string& dev) {
    std::string out = sh({"ethtool", "-k", dev});
    std::string kept;
    for (const std::string& line : base::SplitLines(out)) {
      if (line.starts_with("rx-checksumming") || line.starts_with("tx-checksumming")) {
        kept += line + "\n";
      }
    }
    return kept;
  }
};

TEST_F(NicNetns, InventoryRoutesSelectionAndFingerprints) {
  // The parent run ends here with the child's outcome; everything below runs only in the child.
  if (!inside()) return runInside();
  Pc pc;
  std::vector<Adapter> list = pc.platform.Adapters();
  const Adapter* eth0 = byName(list, "eth0");
  ASSERT_NE(eth0, nullptr);
  EXPECT_TRUE(eth0->up);
  EXPECT_TRUE(eth0->ip_bound);
  EXPECT_EQ(eth0->guid, "eth0");
  // Twelve hexadecimal digits without separators, which is why colonMAC is applied before
  // comparing with a fingerprint.
  EXPECT_EQ(eth0->mac.size(), 12u);
  EXPECT_FALSE(eth0->leased);  // a static address
  EXPECT_EQ(pc.inventory.Speed("eth0"), 10'000'000'000u);
  EXPECT_TRUE(pc.platform.IsHardware(*eth0));
  const Adapter* tap = byName(list, "tap0");
  ASSERT_NE(tap, nullptr);
  EXPECT_TRUE(tap->tap);
  EXPECT_FALSE(tap->up);  // no program holds it, so no carrier
  EXPECT_FALSE(pc.platform.IsHardware(*tap));
  EXPECT_TRUE(pc.inventory.TapInstalled());
  // eth4 is the one port that is up but was given no address.
  EXPECT_EQ(pc.inventory.Settling(), "eth4");
  std::vector<std::string> candidates = Candidates(pc.inventory);
  EXPECT_THAT(candidates,
              ::testing::IsSupersetOf({"eth0", "eth1", "eth2", "eth3", "eth4", "tap0"}));
  EXPECT_THAT(candidates, ::testing::Not(::testing::Contains("lo")));

  EXPECT_EQ(pc.inventory.DefaultRoute(""), "eth0");
  EXPECT_EQ(pc.inventory.defaultGateway("eth0"), "192.168.50.1");
  // The kernel keeps an entry for eth1's own address in its local table; that must not count as a
  // route.
  EXPECT_TRUE(pc.inventory.hasRoute({"192.168.50.21", "eth1", ""}) == false);
  Selection chosen = Select(pc.inventory, "", "");
  EXPECT_EQ(chosen.dev, "eth0");
  EXPECT_TRUE(chosen.Usable());
  Selection named = Select(pc.inventory, "eth9", "");
  EXPECT_THAT(named.Fix(), ::testing::StartsWith(
                               "PELMOR_NIC names eth9, which this machine does not have. Name the "
                               "device yourself with PELMOR_NIC -- this machine has: "));

  Fingerprint f0 = Read(bg(), pc.inventory, "eth0");
  EXPECT_EQ(f0.host_cidr, "192.168.50.20/24");
  EXPECT_EQ(f0.gateway_ip, "192.168.50.1");
  EXPECT_EQ(f0.gateway_mac, kRouter1Mac);
  EXPECT_EQ(f0.parent_mac, colonMAC(eth0->mac));
  EXPECT_EQ(Compare(f0, Read(bg(), pc.inventory, "eth1")), kSameWire);
  Fingerprint f2 = Read(bg(), pc.inventory, "eth2");
  EXPECT_EQ(f2.gateway_mac, kRouter2Mac);
  EXPECT_EQ(Compare(f0, f2), kSameSubnet);
  EXPECT_EQ(Compare(f0, Read(bg(), pc.inventory, "eth3")), kElsewhere);
  Fingerprint f4 = Read(bg(), pc.inventory, "eth4");
  // Without an address or gateway those parts print as question marks, and the comparison with
  // eth0 can decide nothing.
  EXPECT_EQ(f4.String(), "eth4 mac=" + colonMAC(byName(list, "eth4")->mac) + " addr=? gw=?/?");
  EXPECT_EQ(Compare(f0, f4), kUnknown);

  // Host link commands, then the default route follows the carrier.
  ASSERT_TRUE(pc.tool.AddRoute(bg(), {"10.9.0.77", "eth3", "10.9.0.5"}));
  // The device is part of the match: the route just added through eth3 is not found when asked for
  // on eth2.
  EXPECT_TRUE(pc.inventory.hasRoute({"10.9.0.77", "eth3", ""}));
  EXPECT_FALSE(pc.inventory.hasRoute({"10.9.0.77", "eth2", ""}));
  ASSERT_TRUE(pc.tool.AddAddr(bg(), {"10.77.0.1/24", "eth4"}));
  EXPECT_EQ(HostCIDR(pc.inventory, "eth4"), "10.77.0.1/24");
  // The kernel drops the routes of a link that goes down, so the default route with metric 20 on
  // eth1 is now the best.
  pc.sh({"ip", "link", "set", "eth0", "down"});
  EXPECT_EQ(pc.inventory.DefaultRoute(""), "eth1");
  ASSERT_TRUE(pc.tool.LinkUp(bg(), "eth0"));
  EXPECT_TRUE(Up(pc.inventory, "eth0"));
  EXPECT_EQ(base::MessageOf(pc.tool.LinkUp(bg(), "eth9")), "ip link: Cannot find device \"eth9\"");

  // A burst of changes leaves a signal in the queue.
  auto queue = pc.platform.LinkChanges();
  ASSERT_TRUE(queue);
  pc.sh({"ip", "link", "set", "eth4", "down"});
  auto signal =
      (*queue)->ReceiveUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5), bg());
  EXPECT_TRUE(signal.has_value());
}

TEST_F(NicNetns, BuildSwapAndDestroyTheBridge) {
  if (!inside()) return runInside();
  Pc pc;
  Bridges bridges(pc.inventory, pc.tool);
  // The MACs and offloads are read before the build, because the bridge takes over its member's
  // MAC and the build turns the offloads off.
  const std::string eth0_mac = byName(pc.platform.Adapters(), "eth0")->mac;
  const std::string eth1_mac = byName(pc.platform.Adapters(), "eth1")->mac;
  const std::string eth0_offloads = pc.offloads("eth0");

  OffloadResult built = bridges.BuildBridge(bg(), "eth0");
  ASSERT_TRUE(built.status) << base::MessageOf(built.status);
  // A veth has both checksum offloads on and large-receive-offload fixed.
  EXPECT_EQ(built.record, (Offload{"eth0", kChecksumKeyword, "3", "", ""}));
  EXPECT_EQ(pc.offloads("eth0"), "rx-checksumming: off\ntx-checksumming: off\n");
  EXPECT_EQ(pc.inventory.master("eth0"), kBridgeName);
  EXPECT_EQ(pc.inventory.master(kTapName), kBridgeName);
  EXPECT_TRUE(pc.inventory.IsBridge(kBridgeName));
  EXPECT_EQ(pc.inventory.Member(kBridgeName), (MemberInfo{"eth0", 10'000'000'000u, true}));
  std::vector<Adapter> list = pc.platform.Adapters();
  EXPECT_EQ(byName(list, kBridgeName)->guid, "pelmorbridge");
  EXPECT_EQ(byName(list, kBridgeName)->mac, eth0_mac);
  // The build took over the fixture's tap0 and gave it the product's name; its guid still shows
  // the old one.
  EXPECT_EQ(byName(list, kTapName)->guid, "tap0");
  // The bridge carries the host's IP, and the default route with it.
  EXPECT_EQ(HostCIDR(pc.inventory, kBridgeName), "192.168.50.20/24");
  EXPECT_EQ(pc.inventory.DefaultRoute(""), kBridgeName);
  EXPECT_EQ(Read(bg(), pc.inventory, kBridgeName).gateway_mac, kRouter1Mac);
  EXPECT_EQ(Select(pc.inventory, "eth0", "").dev, kBridgeName);

  // Building again succeeds and changes nothing. Its record is empty, so the first record stays
  // the one to restore from.
  OffloadResult again = bridges.BuildBridge(bg(), "eth0");
  EXPECT_TRUE(again.status);
  EXPECT_TRUE(again.record.Empty());

  // The record of the old member goes in and that of the new one comes out: eth0 gets its offloads
  // back, while eth1 loses its own and lends the bridge its MAC.
  OffloadResult swapped = bridges.SwapMember(bg(), kBridgeName, "eth1", built.record);
  ASSERT_TRUE(swapped.status) << base::MessageOf(swapped.status);
  EXPECT_EQ(swapped.record, (Offload{"eth1", kChecksumKeyword, "3", "", ""}));
  EXPECT_EQ(pc.inventory.Member(kBridgeName).name, "eth1");
  EXPECT_EQ(pc.inventory.master("eth0"), "");
  EXPECT_EQ(pc.offloads("eth0"), eth0_offloads);
  EXPECT_EQ(pc.offloads("eth1"), "rx-checksumming: off\ntx-checksumming: off\n");
  EXPECT_EQ(byName(pc.platform.Adapters(), kBridgeName)->mac, eth1_mac);
  EXPECT_EQ(base::MessageOf(bridges.SwapMember(bg(), kBridgeName, kTapName, {}).status),
            "\"Pelmor guest link\" is not a standalone physical adapter to swap into Pelmor "
            "bridge");

  // The record has to be the one from the swap, since eth1 is the member now and its settings are
  // the ones to put back.
  ASSERT_TRUE(bridges.DestroyBridge(bg(), swapped.record));
  EXPECT_FALSE(pc.inventory.Exists(kBridgeName));
  EXPECT_FALSE(pc.inventory.TapInstalled());
  // Both veths started with the same offloads, so the state saved from eth0 serves for eth1 too.
  EXPECT_EQ(pc.offloads("eth1"), eth0_offloads);
  EXPECT_EQ(HostCIDR(pc.inventory, "eth1"), "192.168.50.21/24");

  // Another bridge is refused, naming it.
  pc.sh({"ip", "link", "add", "other0", "type", "bridge"});
  // A tap created under the product's name gets its guid from that name, unlike the renamed tap0
  // above.
  ASSERT_TRUE(pc.tool.CreateTap(bg(), kTapName));
  EXPECT_EQ(byName(pc.platform.Adapters(), kTapName)->guid, "pelmorguestlink");
  EXPECT_EQ(base::MessageOf(bridges.BuildBridge(bg(), "eth2").status),
            "this machine already has a bridge (\"other0\") that is not ours; Windows allows one");
  // With the foreign bridge gone, the next build is no longer refused.
  pc.sh({"ip", "link", "del", "other0"});

  // A recorded adapter that is gone: the bridge and the tap still go, the loss is reported.
  OffloadResult second = bridges.BuildBridge(bg(), "eth2");
  ASSERT_TRUE(second.status) << base::MessageOf(second.status);
  // Deleting the member leaves a record that names an adapter nobody can restore.
  pc.sh({"ip", "link", "del", "eth2"});
  base::Status destroyed = bridges.DestroyBridge(bg(), second.record);
  EXPECT_EQ(base::MessageOf(destroyed),
            "no adapter eth2 to give its settings back to ({GUID:eth2 "
            "Keyword:*IPChecksumOffloadIPv4 Value:3 RSC4: RSC6:})");
  EXPECT_FALSE(pc.inventory.Exists(kBridgeName));
  EXPECT_FALSE(pc.inventory.Exists(kTapName));
}

}  // namespace
}  // namespace pelmor::nic
