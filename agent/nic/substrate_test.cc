/*
 * Runs Substrate over a fake network that plays both sides: Inventory reads its adapters,
 * addresses and routes, and as the link tool it carries out and logs the changes, so a second
 * Converge sees what the first one made. Tests compare the log from Changes() in order, which pins
 * down the order of the steps as well. For the hold namespace the ip listings are canned text and
 * do not follow the changes. The Windows fixture puts WindowsLinkTool in place of the fake's tool
 * while the inventory goes on reading the fake.
 */
#include "agent/nic/substrate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/nic/windows_link_tool.h"
#include "testing/nic/fake_network.h"
#include "testing/scripted_runner.h"

namespace pelmor::nic {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

base::Context bg() { return base::Context::Background(); }

constexpr char kTap[] = "Pelmor guest link";

// One address and one route sent from it: with the bridge down and the TAP absent, this takes five
// steps. No service or private link is named.
Spec bridgeSpec() {
  return Spec{.parent = kBridgeName,
              .bridge = true,
              .system_tap = kTap,
              .addrs = {{"10.37.5.129/32", kBridgeName}},
              .routes = {{"10.37.5.1", kBridgeName, "10.37.5.129"}}};
}

// A PC whose household NIC is the member of the product's bridge.
struct Pc {
  Pc() {
    net.Add({.name = "Ethernet", .up = true});
    net.AddBridge(kBridgeName, {"Ethernet"});
  }
  // The order of these members matters: the inventory refers to the network and the substrate to
  // both, and members are constructed from top to bottom.
  testing::FakeNetwork net;
  Inventory inventory{net};
  Substrate substrate{inventory, net};
};

TEST(Substrate, ABridgeSpecFromNothingThenNothingMore) {
  Pc pc;
  pc.net.Find(kBridgeName)->up = false;
  ASSERT_TRUE(pc.substrate.Converge(bg(), bridgeSpec()));
  EXPECT_THAT(pc.net.Changes(), ElementsAre("LinkUp Pelmor bridge", "CreateTap Pelmor guest link",
                                            "JoinBridge Pelmor guest link Pelmor bridge",
                                            "AddAddr 10.37.5.129/32 Pelmor bridge",
                                            "AddRoute 10.37.5.1 Pelmor bridge 10.37.5.129"));
  EXPECT_TRUE(pc.substrate.Converged(bridgeSpec()));
  ASSERT_TRUE(pc.substrate.Converge(bg(), bridgeSpec()));
  // For a bridge spec Rebuild is plain Converge and deletes nothing, so the log keeps its five
  // entries after both calls.
  ASSERT_TRUE(pc.substrate.Rebuild(bg(), bridgeSpec()));
  EXPECT_EQ(pc.net.Changes().size(), 5u);
}

TEST(Substrate, WhatCountsAsInPlace) {
  Pc pc;
  ASSERT_TRUE(pc.substrate.Converge(bg(), bridgeSpec()));
  Spec spec = bridgeSpec();
  EXPECT_TRUE(pc.substrate.Converged(spec));
  struct Case {
    const char* name;
    std::function<void(Spec&, testing::FakeNetwork&)> change;
  } cases[] = {
      {"the same address with another length",
       [](Spec& s, testing::FakeNetwork&) { s.addrs[0].cidr = "10.37.5.129/24"; }},
      {"a route to the address on another interface",
       [](Spec& s, testing::FakeNetwork&) { s.routes[0].dev = "Ethernet"; }},
      {"a shorter route on the right interface",
       [](Spec& s, testing::FakeNetwork& n) {
         s.routes[0].dst = "10.37.9.1";
         n.AddRoute4(kBridgeName, "10.37.9.0/24", "0.0.0.0", 0);
       }},
      {"the TAP outside the bridge",
       [](Spec&, testing::FakeNetwork& n) { (void)n.RemoveFromBridge(bg(), kTap, ""); }},
      {"no parent", [](Spec& s, testing::FakeNetwork&) { s.parent = "Wi-Fi"; }},
  };
  for (const Case& c : cases) {
    // Changes to the network would carry over to the next case, so each starts from a converged PC
    // of its own.
    Pc fresh;
    ASSERT_TRUE(fresh.substrate.Converge(bg(), bridgeSpec()));
    Spec s = bridgeSpec();
    c.change(s, fresh.net);
    EXPECT_FALSE(fresh.substrate.Converged(s)) << c.name;
  }
}

TEST(Substrate, AnIncompleteSpecChangesNothing) {
  Pc pc;
  Spec spec = bridgeSpec();
  spec.system_tap.clear();
  base::Status s = pc.substrate.Converge(bg(), spec);
  ASSERT_FALSE(s);
  // The check comes before any step, and the message prints the spec whole: the cleared SystemTap
  // shows as nothing after its colon.
  EXPECT_EQ(s.error().message(),
            "nic: incomplete spec ({Parent:Pelmor bridge Bridge:true Ipvtap:false SystemTap: "
            "ServiceTap: PrivTap: Addrs:[{CIDR:10.37.5.129/32 Dev:Pelmor bridge}] "
            "Routes:[{Dst:10.37.5.1 Dev:Pelmor bridge Src:10.37.5.129}]})");
  EXPECT_THAT(pc.net.Changes(), IsEmpty());
}

TEST(Substrate, MacvtapChildrenAndAPlainTapForThePrivateLink) {
  testing::FakeNetwork net;
  net.Add({.name = "eth0", .up = true});
  Inventory inventory{net};
  Substrate substrate{inventory, net};
  // With neither bridge nor ipvtap set, the system and service links become macvtap children. The
  // third address has no cidr and must leave no trace in the log.
  Spec spec{.parent = "eth0",
            .system_tap = "sys0",
            .service_tap = "svc0",
            .priv_tap = "wit0",
            .addrs = {{"10.11.3.1/24", "wit0"}, {"10.37.5.129/32", "wit0"}, {"", "wit0"}}};
  ASSERT_TRUE(substrate.Converge(bg(), spec));
  EXPECT_THAT(net.Changes(),
              ElementsAre("CreateMacvtap sys0 eth0", "CreateMacvtap svc0 eth0", "CreateTap wit0",
                          "AddAddr 10.11.3.1/24 wit0", "AddAddr 10.37.5.129/32 wit0"));
  EXPECT_TRUE(substrate.Converged(spec));
}

TEST(Substrate, IpvtapChildrenAreMadeInTheHoldNamespace) {
  testing::FakeNetwork net;
  net.Add({.name = "wlan0", .if_type = kIfTypeWireless, .up = true});
  net.Add({.name = "sys0"});  // left over outside the hold: removed first
  Inventory inventory{net};
  Substrate substrate{inventory, net, "test-hold"};
  Spec spec{.parent = "wlan0", .ipvtap = true, .system_tap = "sys0", .service_tap = "svc0"};
  // svc0 is listed as held, up and with ALLMULTI, so it needs no step. The text stays the same
  // after sys0 is created, which is why sys0 still counts as not held at the end.
  net.ip_outputs["-n test-hold -o link show"] =
      "7: svc0@if1: <BROADCAST,MULTICAST,ALLMULTI,UP,LOWER_UP> mtu 1500\n";
  ASSERT_TRUE(substrate.ensureHoldNS(bg()));
  // Set by hand; with it the second ensureHoldNS and the one in Converge add nothing, and the log
  // has a single netns add.
  net.namespaces = {"test-hold"};
  ASSERT_TRUE(substrate.ensureHoldNS(bg()));
  ASSERT_TRUE(substrate.Converge(bg(), spec));
  const std::string list = "Ip -n test-hold -o link show";
  EXPECT_THAT(net.Changes(), ElementsAre("Ip netns add test-hold", list, list, "DeleteLink sys0",
                                         "CreateIpvtap sys0 wlan0 test-hold",
                                         "Ip -n test-hold link set sys0 allmulticast on",
                                         "Ip -n test-hold link set sys0 up"));
  EXPECT_EQ(substrate.Held(bg(), "svc0"), (HeldState{true, "wlan0"}));
  EXPECT_EQ(substrate.Held(bg(), "sys0"), HeldState{});
  EXPECT_FALSE(substrate.Converged(spec));  // sys0 is not held
}

TEST(Substrate, HoldAddsWhatIsWantedAndReleasesTheRest) {
  testing::FakeNetwork net;
  Inventory inventory{net};
  Substrate substrate{inventory, net};
  net.ip_outputs["-n pelmor-hold -o -4 addr show"] =
      "7: sys0    inet 10.37.5.1/32 scope global sys0\\       valid_lft forever\n"
      "8: svc0    inet 192.168.1.50/32 scope global svc0\n"
      "9: other    inet 10.9.9.9/32 scope global other\n";
  ASSERT_TRUE(substrate.Hold(bg(), {{"sys0", {}}, {"svc0", {"192.168.1.50", "192.168.1.51"}}}));
  EXPECT_THAT(net.Changes(), ElementsAre("Ip -n pelmor-hold -o -4 addr show",
                                         "Ip -n pelmor-hold addr add 192.168.1.51/32 dev svc0",
                                         "Ip -n pelmor-hold addr del 10.37.5.1/32 dev sys0"));
}

TEST(Substrate, ParsersOfTheListings) {
  const std::string listing =
      "5: sys0@if2: <BROADCAST,MULTICAST,ALLMULTI,UP,LOWER_UP> mtu 1500 qdisc noqueue\n"
      "6: two fields\n"
      "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536\n";
  internal::heldLine line = internal::parseHeld(listing, "sys0");
  EXPECT_EQ(line.parent_index, 2u);
  EXPECT_THAT(line.flags, ElementsAre("BROADCAST", "MULTICAST", "ALLMULTI", "UP", "LOWER_UP"));
  HeldLinks links = internal::parseLinks(listing);
  EXPECT_EQ(links.size(), 3u);  // "two fields" has three blanks-separated words
  EXPECT_THAT(links["lo"], ElementsAre("LOOPBACK", "UP", "LOWER_UP"));
  // Two words are too few for an entry, while the three of "6: two fields" above are enough.
  EXPECT_THAT(internal::parseLinks("6: x\n"), IsEmpty());
}

class NoShell final : public WindowsShell {
 public:
  bool SessionZero() override { return false; }
  base::Status InvokeVerb(const std::string&, const std::vector<std::string>&) override {
    return base::Fail(base::Error("no folder here"));
  }
};

// The convergence over Windows' own tool: every refusal is the installer's to mend.
struct WindowsPc {
  WindowsPc() { pc.net.Find(kBridgeName)->up = false; }
  Pc pc;
  testing::ScriptedRunner runner;
  NoShell shell;
  WindowsLinkTool tool{runner, shell};
  // Reads the fake network but acts through the Windows tool, so a command that succeeds here
  // changes nothing the inventory sees.
  Substrate substrate{pc.inventory, tool};
};

TEST(SubstrateWindows, OnlyThePrebuiltBridgeAndNoIpTool) {
  WindowsPc w;
  Spec macvtap{.parent = "Wi-Fi", .system_tap = kTap};
  base::Status s = w.substrate.Converge(bg(), macvtap);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "Wi-Fi is not pelmor's bridge: on Windows the guest's network is \"Pelmor bridge\", "
            "built at install and in use after a restart -- reinstall to build it again");
  EXPECT_THAT(w.runner.Commands(), IsEmpty());

  w.runner.ExpectPrefix({"netsh"});
  s = w.substrate.Converge(bg(), bridgeSpec());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "nic: tap Pelmor guest link: no adapter named \"Pelmor guest link\": the TAP adapter "
            "comes with the tap-windows6 driver, at install");
  ASSERT_EQ(w.runner.Commands().size(), 1u);  // the bridge enabled first

  w.pc.net.Add({.name = kTap, .tap = true}, false);
  // With the TAP present every named link exists, so built holds and the bridge, still down, is
  // not enabled again; the join is the next step to fail.
  s = w.substrate.Converge(bg(), bridgeSpec());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), ::testing::StartsWith("nic: Pelmor guest link -> Pelmor "
                                                         "bridge: Pelmor guest link is not a "
                                                         "member of Pelmor bridge"));

  const std::string unsupported = "unsupported operation";
  // Reading a hold that cannot be reached gives empty answers, and with nothing held delHeld has
  // nothing to do. The steps below that must act report the failure instead.
  EXPECT_EQ(w.substrate.Held(bg(), kTap), HeldState{});
  EXPECT_THAT(w.substrate.holdLinks(bg()), IsEmpty());
  EXPECT_TRUE(w.substrate.delHeld(bg(), kTap, {}));
  EXPECT_EQ(w.substrate.ensureHoldNS(bg()).error().message(),
            "nic: netns pelmor-hold: " + unsupported);
  EXPECT_EQ(w.substrate.Hold(bg(), {}).error().message(),
            "nic: reading pelmor-hold: " + unsupported);
  EXPECT_EQ(w.substrate.ensureIpvtap(bg(), "x", "Wi-Fi", {}).error().message(),
            "nic: ipvtap x on Wi-Fi: " + unsupported);
  // The TAP of this name exists outside the hold, so its removal comes first and fails; x above
  // went straight to creation.
  EXPECT_EQ(w.substrate.ensureIpvtap(bg(), kTap, "Wi-Fi", {}).error().message(),
            "nic: removing Pelmor guest link before re-creating it as ipvtap: " + unsupported);
  EXPECT_EQ(w.substrate.ensureMacvtap(bg(), "x", "Wi-Fi").error().message(),
            "nic: macvtap x on Wi-Fi: " + unsupported);
  Spec held{.parent = "Wi-Fi", .ipvtap = true, .system_tap = kTap};
  EXPECT_EQ(w.substrate.Rebuild(bg(), held).error().message(),
            "nic: removing Pelmor guest link before re-parenting: " + unsupported);
  // No adapter called Wi-Fi was added, so the parent check already fails.
  EXPECT_FALSE(w.substrate.Converged(held));
}

}  // namespace
}  // namespace pelmor::nic
