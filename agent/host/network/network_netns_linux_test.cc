// Network bring-up on real links: each test builds its own pretend LAN (testing/pretend-lan, as
// scripts/run does) and runs again inside the PC's namespace under `ip netns exec`.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>

#include "agent/host/machine/guest_spec.h"
#include "agent/host/network/network.h"
#include "agent/host/network/network_record.h"
#include "agent/host/network/viproute.h"
#include "agent/nic/arp_request.h"
#include "agent/nic/linux_inventory.h"
#include "agent/nic/linux_link_tool.h"
#include "agent/platform/routes.h"
#include "base/process.h"
#include "base/runner.h"
#include "base/strings.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/pretend_lan_fixture.h"
#include "testing/scripted_bytes.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

base::Context bg() { return base::Context::Background(); }

std::string sh(std::vector<std::string> argv) {
  base::Result<std::string> out = base::RunChecked(bg(), argv);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : std::string();
}

// Counts the processes the network layer starts.
class CountingRunner final : public base::CommandRunner {
 public:
  base::RunResult Run(const base::Context& ctx, std::vector<std::string> argv,
                      base::RunOptions options) override {
    ++count;
    return os_.Run(ctx, std::move(argv), std::move(options));
  }
  std::atomic<int> count{0};

 private:
  base::OsCommandRunner os_;
};

class NetworkNetns : public testing::PretendLanTest {
 protected:
  NetworkNetns() : PretendLanTest("pnet", "PELMOR_NETWORK_NETNS_INSIDE") {}
};

// The PC's namespace from inside, with the agent's network layer over real links.
struct Pc {
  nic::LinuxInventory platform{{.hardware_kinds = {"veth"}}};
  CountingRunner runner;
  nic::LinuxLinkTool tool{runner, platform};
  nic::Inventory inventory{platform};
  nic::Substrate substrate{inventory, tool};
  testing::TempDir dir;
  MapEnvironment env;
  LocalRequests local;
  testing::LogCapture log;
  std::shared_ptr<std::deque<uint8_t>> bytes = std::make_shared<std::deque<uint8_t>>();
  std::vector<std::string> probed;

  Config config() {
    Config c;
    c.assignment_cache = dir.Path("state/assignment.json");
    c.system_tap = nic::kTapName;
    return c;
  }

  // The LAN probe: one ARP request from the bridge, half a second for an answer.
  bool answers(const std::string& cidr) {
    probed.push_back(cidr);
    std::vector<nic::Adapter> list = platform.Adapters();
    const nic::Adapter* br = nic::byName(list, nic::kBridgeName);
    if (br == nullptr) return false;
    std::optional<nic::IPv4> target = nic::ParseIPv4(cidr.substr(0, cidr.find('/')));
    return !nic::arpRequest(bg(), br->index, br->mac, *nic::ParseIPv4("198.18.0.20"), *target,
                            std::chrono::milliseconds(500))
                .empty();
  }

  base::Result<Config> await(const Config& c) {
    NetworkLayer layer{
        .inventory = inventory,
        .substrate = substrate,
        .numbering = {.env = env,
                      .inventory = platform,
                      .random = testing::ScriptedBytes(bytes),
                      .answers = [this](const std::string& cidr) { return answers(cidr); }},
        .swap = {},
        .guest_running = {},
        .clock = base::RealClock(),
        .timing = {}};
    return awaitNetwork(c, bg(), local, nullptr, log.log(), layer);
  }
};

// The substrate's hold namespace under a name of this process's own, deleted with the object.
struct HoldNamespace {
  explicit HoldNamespace(Pc& pc) : substrate{pc.inventory, pc.tool, name} {}
  ~HoldNamespace() { (void)base::Run(bg(), {"ip", "netns", "del", name}); }
  const std::string name = "phold" + std::to_string(::getpid());
  nic::Substrate substrate;
};

// Opens the TAP as QEMU does, which gives it carrier; the descriptor closes with this.
struct TapCarrier {
  explicit TapCarrier(const std::string& ifname) {
    fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~TapCarrier() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
};

double millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

TEST_F(NetworkNetns, ColdStartNumbersAroundTheLANConvergesKeepsAndAdopts) {
  if (!inside()) {
    // A machine already answers at 10.37.5.1 on the household LAN.
    ASSERT_EQ(sh({"ip", "-n", lan_->Lan(), "addr", "add", "10.37.5.1/24", "dev", "lan0"}), "");
    return runInside();
  }
  Pc pc;
  *pc.bytes = {37, 5, 37, 6, 200, 9};
  const auto began = std::chrono::steady_clock::now();
  base::Result<Config> up = pc.await(pc.config());
  const auto cold = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_THAT(pc.probed, ::testing::ElementsAre("10.37.5.1/32", "10.37.6.1/32"));
  const std::vector<std::string> lines = pc.log.Lines();
  EXPECT_THAT(lines, Contains("network: this node numbers itself from 10.37.6.0/24 (its own "
                              "address is 10.37.6.1)"));
  EXPECT_EQ(lines.back(),
            "network: the guest's L2 hangs off Pelmor bridge (pelmor's bridge, built at install "
            "-- one port, the guest makes its own service identity)");
  EXPECT_THAT(sh({"ip", "-o", "link", "show", "pelmorguestlink"}),
              HasSubstr("master pelmorbridge"));
  EXPECT_THAT(sh({"ip", "-o", "link", "show", "pelmorguestlink"}), HasSubstr("Pelmor guest link"));
  EXPECT_THAT(sh({"ip", "-o", "-4", "addr", "show", "dev", "pelmorbridge"}),
              HasSubstr("10.37.6.129/32"));
  EXPECT_THAT(sh({"ip", "route", "show", "10.37.6.1"}),
              HasSubstr("10.37.6.1 dev pelmorbridge scope link src 10.37.6.129"));
  std::cout << "bench: cold awaitNetwork with one answered and one unanswered ARP probe: "
            << millis(cold) << " ms\n";

  // All in place: no process, and the cost beside one ip spawn.
  const int spawned = pc.runner.count;
  const auto c0 = std::chrono::steady_clock::now();
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) convergeNetwork(*up, bg(), pc.substrate, pc.log.log());
  const auto per_check = (std::chrono::steady_clock::now() - c0) / kRounds;
  EXPECT_EQ(pc.runner.count, spawned);
  const auto s0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) (void)base::Run(bg(), {"ip", "link", "show", "lo"});
  const auto per_spawn = (std::chrono::steady_clock::now() - s0) / kRounds;
  std::cout << "bench: convergeNetwork with all in place: " << millis(per_check)
            << " ms; one ip spawn: " << millis(per_spawn) << " ms\n";
  EXPECT_EQ(pc.log.Lines().size(), lines.size());

  // An address and a route deleted by hand come back at the next check.
  sh({"ip", "route", "del", "10.37.6.1", "dev", "pelmorbridge"});
  sh({"ip", "addr", "del", "10.37.6.129/32", "dev", "pelmorbridge"});
  convergeNetwork(*up, bg(), pc.substrate, pc.log.log());
  EXPECT_EQ(pc.log.Lines().back(), "network: re-converged the guest's L2 on Pelmor bridge");
  EXPECT_THAT(sh({"ip", "route", "show", "10.37.6.1"}), HasSubstr("src 10.37.6.129"));
  EXPECT_TRUE(pc.substrate.Converged(*up->net->Get()));

  // A restart while the guest holds its TAP: adopted, nothing converged, nothing drawn.
  TapCarrier carrier("pelmorguestlink");
  ASSERT_GE(carrier.fd, 0);
  pc.probed.clear();
  const int before = pc.runner.count;
  const auto a0 = std::chrono::steady_clock::now();
  base::Result<Config> adopted = pc.await(pc.config());
  const auto adoption = std::chrono::steady_clock::now() - a0;
  ASSERT_TRUE(adopted) << adopted.error().message();
  EXPECT_EQ(pc.log.Lines().back(),
            "network: the guest's L2 is already up on Pelmor bridge (pelmor's bridge, built at "
            "install -- one port, the guest makes its own service identity)");
  EXPECT_EQ(pc.runner.count, before);
  EXPECT_TRUE(pc.probed.empty());
  EXPECT_EQ(adopted->system_cidr, "10.37.6.1/24");
  std::cout << "bench: adoption: " << millis(adoption) << " ms\n";
}

TEST_F(NetworkNetns, MacvtapChildrenAVethPrivateLinkAndItsRoutes) {
  if (!inside()) return runInside();
  Pc pc;
  // A second NIC outside the bridge, and a veth standing for the private link's TAP.
  sh({"ip", "link", "add", "eth9", "type", "veth", "peer", "name", "eth9p"});
  sh({"ip", "link", "set", "eth9p", "up"});
  sh({"ip", "link", "add", "wit0", "type", "veth", "peer", "name", "wit0g"});
  sh({"ip", "link", "set", "wit0g", "up"});
  sh({"ip", "link", "set", "wit0", "up"});
  Config c = pc.config();
  c.system_tap = "sys0";
  c.witness_tap = "wit0";
  c.system_cidr = "10.37.6.1/24";
  c.system_host_cidr = "10.37.6.129/32";
  c.priv_host_cidr = "10.11.200.1/24";
  c.vip_dev = "eth2";
  c.node = "n1";
  nic::Spec spec = netSpec(c, "eth9", false, false);
  ASSERT_TRUE(pc.substrate.Converge(bg(), spec));
  EXPECT_THAT(sh({"ip", "-d", "-o", "link", "show", "sys0"}), HasSubstr("macvtap mode bridge"));
  EXPECT_THAT(sh({"ip", "-o", "-4", "addr", "show", "dev", "wit0"}), HasSubstr("10.11.200.1/24"));
  EXPECT_TRUE(pc.substrate.Converged(spec));

  // The node route and the service-address route over the private link, repaired when gone.
  platform::Routes routes(pc.runner);
  vipRouter router(c, platformLink(routes));
  base::Status node = routes.SetNodeRoute(bg(), internal::nodeRoute(c).first);
  ASSERT_TRUE(node) << node.error().message();
  router.reconcile(bg(), {"198.18.1.50/15", std::nullopt}, pc.log.log());
  EXPECT_EQ(router.installed(), "198.18.1.50");
  EXPECT_THAT(sh({"ip", "route", "show", "198.18.1.50"}), HasSubstr("via 10.37.6.1 dev wit0"));
  sh({"ip", "route", "del", "10.37.6.1", "dev", "wit0"});
  restorePrivateLink(c, bg(), router, pc.log.log());
  EXPECT_THAT(pc.log.Lines(), Contains("node route: 10.37.6.1 was gone from wit0; restored"));
  EXPECT_THAT(sh({"ip", "route", "show", "10.37.6.1"}), HasSubstr("dev wit0"));
}

TEST_F(NetworkNetns, TheHoldNamespacesLinksAndAddresses) {
  if (!inside()) return runInside();
  Pc pc;
  HoldNamespace held(pc);
  const std::string& hold = held.name;
  nic::Substrate& substrate = held.substrate;
  ASSERT_TRUE(substrate.ensureHoldNS(bg()));
  ASSERT_TRUE(pc.tool.NamespaceExists(hold));
  // A child link held apart: a veth whose peer stays with the host.
  sh({"ip", "link", "add", "h0", "type", "veth", "peer", "name", "h0p"});
  sh({"ip", "link", "set", "h0p", "up"});
  sh({"ip", "link", "set", "h0", "netns", hold});
  sh({"ip", "-n", hold, "link", "set", "h0", "up"});
  EXPECT_TRUE(substrate.holdLinks(bg()).contains("h0"));
  EXPECT_EQ(substrate.Held(bg(), "h0"), (nic::HeldState{true, "h0p"}));
  ASSERT_TRUE(substrate.Hold(bg(), {{"h0", {"10.37.6.1", "10.37.6.2"}}}));
  ASSERT_TRUE(substrate.Hold(bg(), {{"h0", {"10.37.6.2"}}}));
  const std::string addrs = sh({"ip", "-n", hold, "-o", "-4", "addr", "show", "dev", "h0"});
  EXPECT_THAT(addrs, HasSubstr("10.37.6.2/32"));
  EXPECT_THAT(addrs, ::testing::Not(HasSubstr("10.37.6.1/32")));
  ASSERT_TRUE(substrate.delHeld(bg(), "h0", substrate.holdLinks(bg())));
  EXPECT_FALSE(substrate.holdLinks(bg()).contains("h0"));
}

// Where the kernel has ipvtap, the child is made in the hold namespace with all-multicast on.
// Where it has none (the kernels this suite usually meets), the kernel's own refusal reaches the
// caller with the link's name and nothing is left half made: either way the case checks something.
TEST_F(NetworkNetns, IpvtapChildrenWhereTheKernelHasThem) {
  if (!inside()) return runInside();
  Pc pc;
  HoldNamespace held(pc);
  nic::Substrate& substrate = held.substrate;
  ASSERT_TRUE(substrate.ensureHoldNS(bg()));
  sh({"ip", "link", "add", "eth9", "type", "veth", "peer", "name", "eth9p"});
  // The kernel asked directly, with a scratch child of the same parent.
  base::RunResult asked = base::Run(bg(), {"ip", "link", "add", "link", "eth9", "name", "ipvask",
                                           "type", "ipvtap", "mode", "l2"});
  base::Status made = substrate.ensureIpvtap(bg(), "sys0", "eth9", {});
  if (!asked.ok()) {
    // The one refusal accepted is that of a kernel without the driver.
    ASSERT_THAT(asked.output, HasSubstr("Unknown device type")) << asked.output;
    ASSERT_FALSE(made) << "ensureIpvtap succeeded where the kernel refuses ipvtap";
    EXPECT_THAT(made.error().message(), ::testing::StartsWith("nic: ipvtap sys0 on eth9: "));
    EXPECT_THAT(made.error().message(), HasSubstr("Unknown device type"));
    EXPECT_FALSE(substrate.holdLinks(bg()).contains("sys0"));
    EXPECT_FALSE(pc.inventory.Exists("sys0"));
    return;
  }
  sh({"ip", "link", "del", "ipvask"});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_THAT(substrate.holdLinks(bg())["sys0"], Contains("ALLMULTI"));
}

}  // namespace
}  // namespace pelmor::host
