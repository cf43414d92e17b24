/*
 * Checks the adapter queries of Inventory against a FakeNetwork that holds the adapters, bridges,
 * routes and neighbours. A typical test fills the network, wraps it in an Inventory and compares
 * the answers. Several tests change the network after the Inventory exists and expect the next
 * call to see the change, so an Inventory that kept its first reading would fail them. The list
 * lookups, the first line of command output and the IPv4 texts are tested as free functions,
 * without a network.
 */
#include "agent/nic/inventory.h"

#include <gtest/gtest.h>

#include "agent/nic/first_line.h"
#include "agent/nic/ipv4.h"
#include "testing/nic/fake_network.h"

namespace pelmor::nic {
namespace {

using testing::FakeNetwork;

// The GUID is made from the name, so "A" gets "{A}" and two names never share one, while the MAC
// is the same unless a test passes its own. The index stays unset; a test that puts the adapter in
// a plain list has to number it.
Adapter wired(std::string name, std::string mac = "001122334455") {
  return Adapter{.name = name,
                 .if_type = kIfTypeEthernet,
                 .up = true,
                 .ip_bound = true,
                 .desc = "Intel(R) Ethernet",
                 .guid = "{" + name + "}",
                 .mac = mac};
}

// Sets the flag along with the description, because a hand-built Adapter does not derive one from
// the other as adapterOf does.
Adapter tapAdapterNamed(std::string name) {
  Adapter a = wired(name);
  a.desc = "TAP-Windows Adapter V9 #2";
  a.tap = true;
  return a;
}

TEST(Master, MemberBridgeAndStackedIPBoundAdapters) {
  FakeNetwork net;
  net.Add(wired("Ethernet"));
  net.Add(tapAdapterNamed(kTapName), false);
  net.AddBridge(kBridgeName, {"Ethernet", kTapName});
  net.Add(wired("VPN"), false);
  net.Add(wired("Over VPN"), false);
  Inventory inv(net);
  EXPECT_EQ(inv.master("Ethernet"), kBridgeName);
  EXPECT_EQ(inv.master(kTapName), kBridgeName);
  EXPECT_EQ(inv.master(kBridgeName), "");
  // An unknown name and an adapter without a master both read as the empty string.
  EXPECT_EQ(inv.ParentOf("absent"), "");
  // The tap is a member of the bridge too, yet the answer is the wired adapter.
  EXPECT_EQ(inv.Member(kBridgeName), (MemberInfo{"Ethernet", 0, true}));
}

// A stack row is {higher, lower}, so {2, 1} puts "layer" on top of "m".
TEST(Master, IPBoundUnderIPBoundHasNoneAndTheNearerWins) {
  std::vector<Adapter> list{{.index = 1, .name = "m", .ip_bound = false},
                            {.index = 2, .name = "layer", .ip_bound = false},
                            {.index = 3, .name = "near", .ip_bound = true},
                            {.index = 4, .name = "far", .ip_bound = true},
                            {.index = 5, .name = "bound", .ip_bound = true}};
  // m <- layer <- far; m <- near; bound <- far
  std::vector<StackRow> rows{{2, 1}, {4, 2}, {3, 1}, {4, 5}};
  // "near" is one step above "m" and "far" is two, through "layer". The row leading to "far" comes
  // first, so distance decides and not row order.
  EXPECT_EQ(masterIn(list, rows, "m"), "near");
  // "far" does lie above "bound", but an adapter that has IP itself gets no master.
  EXPECT_EQ(masterIn(list, rows, "bound"), "");
  EXPECT_EQ(masterIn(list, rows, "layer"), "far");
}

// The tap does not count as the bridge's member, so a bridge with nothing else in it has neither a
// member nor an uplink.
TEST(Member, ABridgeHoldingOnlyTheTapHasNone) {
  FakeNetwork net;
  net.Add(tapAdapterNamed(kTapName), false);
  net.AddBridge(kBridgeName, {kTapName});
  Inventory inv(net);
  EXPECT_EQ(inv.Member(kBridgeName), MemberInfo{});
  EXPECT_EQ(inv.Uplink(kBridgeName), (UplinkInfo{"", true}));
  // No adapter of this name was added: a name that is no bridge is returned as its own uplink.
  EXPECT_EQ(inv.Uplink("Wi-Fi"), (UplinkInfo{"Wi-Fi", false}));
}

TEST(Built, ATapDownInsideABridgeCountsOnlyWhileTheMemberIsDownToo) {
  FakeNetwork net;
  net.Add(wired("Ethernet"));
  Adapter tap = tapAdapterNamed(kTapName);
  tap.up = false;
  net.Add(tap, false);
  net.AddBridge(kBridgeName, {"Ethernet", kTapName});
  Inventory inv(net);
  // The tap is down while the wired member has carrier, so the bridge does not count as built.
  EXPECT_FALSE(inv.built(kTapName));
  net.Find("Ethernet")->up = false;
  // With the member down as well, the tap being down is no longer held against the bridge.
  EXPECT_TRUE(inv.built(kTapName));
  net.Find(kTapName)->up = true;
  net.Find("Ethernet")->up = true;
  EXPECT_TRUE(inv.built(kTapName));
}

TEST(TapInstalled, AnotherProgramsTapCounts) {
  FakeNetwork net;
  net.Add(wired("Ethernet"));
  Inventory inv(net);
  EXPECT_FALSE(inv.TapInstalled());
  // The name differs from kTapName; being a tap is enough.
  net.Add(tapAdapterNamed("OpenVPN TAP"), false);
  EXPECT_TRUE(inv.TapInstalled());
}

TEST(IsBridge, ByTheDriverNeverByTheName) {
  FakeNetwork net;
  // Added as a plain adapter, so only the name is that of a bridge.
  net.Add(wired(kBridgeName));
  net.Add(wired("Ethernet"));
  Inventory inv(net);
  EXPECT_FALSE(inv.IsBridge(kBridgeName));
  // A plain adapter while an impostor holds the name is kept as it is.
  EXPECT_EQ(inv.asMember("Ethernet"), (AsMember{"Ethernet", ""}));
}

// The first field is the adapter to use and the second the one to swap into the bridge, empty when
// nothing has to move. A current member and the bridge itself both give the bridge with no swap.
TEST(AsMember, APlainAdapterIsSwappedIntoOurBridge) {
  FakeNetwork net;
  net.Add(wired("Ethernet"));
  net.Add(wired("Ethernet 2"));
  net.Add(wired("Other member"));
  net.AddBridge(kBridgeName, {"Other member"});
  Inventory inv(net);
  EXPECT_EQ(inv.asMember("Ethernet"), (AsMember{kBridgeName, "Ethernet"}));
  EXPECT_EQ(inv.asMember("Other member"), (AsMember{kBridgeName, ""}));
  EXPECT_EQ(inv.asMember(kBridgeName), (AsMember{kBridgeName, ""}));
  EXPECT_EQ(inv.asMember(""), (AsMember{"", ""}));
}

TEST(Settling, AWiredAdapterUpWithoutADefaultRoute) {
  FakeNetwork net;
  net.Add(wired("Ethernet"));
  // The filter layer and the VPN are also up without a default route; neither may be reported in
  // place of "Ethernet".
  Adapter filter = wired("Ethernet-WFP");
  filter.filter = true;
  net.Add(filter);
  net.Add(wired("VPN"), false);
  Inventory inv(net);
  EXPECT_EQ(inv.Settling(), "Ethernet");
  net.AddRoute4("Ethernet", "0.0.0.0/0", "192.168.1.1", 0);
  EXPECT_EQ(inv.Settling(), "");
}

// The setup runs on a network that already holds A, B, M and VPN, before the Inventory is made. An
// empty want means that no adapter qualifies.
struct DefaultCase {
  std::string name;
  std::function<void(FakeNetwork&)> setup;
  std::string want;
};

TEST(DefaultRoute, TiesCarrierAndTheBridge) {
  std::vector<DefaultCase> cases{
      {"LowestEffectiveMetricWins",
       [](FakeNetwork& n) {
         // The interface metric is added to the route's: B comes to 5 + 10 = 15 and loses,
         // although its route metric alone is the lower one.
         n.AddRoute4("A", "0.0.0.0/0", "10.0.0.1", 10);
         n.AddRoute4("B", "0.0.0.0/0", "10.0.1.1", 5);
         n.SetInterfaceMetric("B", 10);
       },
       "A"},
      {"ATieGoesToTheFirstRow",
       [](FakeNetwork& n) {
         // B is added first on purpose, so that an order by name would fail.
         n.AddRoute4("B", "0.0.0.0/0", "10.0.1.1", 5);
         n.AddRoute4("A", "0.0.0.0/0", "10.0.0.1", 5);
       },
       "B"},
      {"ATieGoesToOurBridge",
       [](FakeNetwork& n) {
         n.AddBridge(kBridgeName, {"M"});
         // The bridge's row comes second here, so its preference has to override the first-row
         // rule.
         n.AddRoute4("A", "0.0.0.0/0", "10.0.0.1", 5);
         n.AddRoute4(kBridgeName, "0.0.0.0/0", "10.0.1.1", 5);
       },
       kBridgeName},
      {"OurBridgeWithItsMemberDownIsNoCandidate",
       [](FakeNetwork& n) {
         n.AddBridge(kBridgeName, {"M"});
         // Only the member goes down. The bridge's metric of 1 would otherwise beat A's 5.
         n.Find("M")->up = false;
         n.AddRoute4(kBridgeName, "0.0.0.0/0", "10.0.1.1", 1);
         n.AddRoute4("A", "0.0.0.0/0", "10.0.0.1", 5);
       },
       "A"},
      {"NoCarrierNeverChosen",
       [](FakeNetwork& n) {
         n.Find("A")->up = false;
         n.AddRoute4("A", "0.0.0.0/0", "10.0.0.1", 1);
       },
       ""},
      {"ASoftwareAdapterNeverCarries",
       [](FakeNetwork& n) { n.AddRoute4("VPN", "0.0.0.0/0", "10.8.0.1", 1); }, ""},
      {"NotADefaultRoute", [](FakeNetwork& n) { n.AddRoute4("A", "10.0.0.0/8", "0.0.0.0", 1); },
       ""},
  };
  for (const DefaultCase& c : cases) {
    // A new network for each case, so that routes and downed adapters do not carry over.
    FakeNetwork net;
    net.Add(wired("A"));
    net.Add(wired("B"));
    net.Add(wired("M"));
    // Apart from its name, VPN differs from the wired adapters only in the false argument, which
    // is what disqualifies its route.
    net.Add(wired("VPN"), false);
    c.setup(net);
    Inventory inv(net);
    EXPECT_EQ(inv.DefaultRoute(""), c.want) << c.name;
  }
}

TEST(DefaultGateway, AnOnLinkBestRouteGivesNone) {
  FakeNetwork net;
  net.Add(wired("A"));
  net.Add(wired("B"));
  net.AddRoute4("A", "0.0.0.0/0", "0.0.0.0", 1);
  net.AddRoute4("A", "0.0.0.0/0", "10.0.0.1", 5);
  net.AddRoute4("B", "0.0.0.0/0", "10.0.1.1", 5);
  net.AddRoute4("B", "0.0.0.0/0", "10.0.1.2", 5);
  Inventory inv(net);
  EXPECT_EQ(inv.defaultGateway("A"), "");
  EXPECT_EQ(inv.defaultGateway("B"), "10.0.1.1");
  EXPECT_EQ(inv.defaultGateway("C"), "");
}

TEST(NeighbourMAC, OnlyIPv4Texts) {
  FakeNetwork net;
  net.Add(wired("A"));
  net.SetNeighbour("10.0.0.1", "aa:bb:cc:dd:ee:ff");
  Inventory inv(net);
  auto ctx = base::Context::Background();
  EXPECT_EQ(inv.neighbourMAC(ctx, "A", "10.0.0.1"), "aa:bb:cc:dd:ee:ff");
  // The IPv4-mapped form denotes the same address but is not IPv4 text, so it is refused.
  EXPECT_EQ(inv.neighbourMAC(ctx, "A", "::ffff:10.0.0.1"), "");
  EXPECT_EQ(inv.neighbourMAC(ctx, "A", "fe80::1"), "");
  EXPECT_EQ(inv.neighbourMAC(ctx, "A", "router"), "");
  EXPECT_EQ(inv.neighbourMAC(ctx, "gone", "10.0.0.1"), "");
}

TEST(HasRoute, OnlyAHostRouteOnTheRightInterface) {
  FakeNetwork net;
  net.Add(wired("A"));
  net.Add(wired("B"));
  net.AddRoute4("B", "10.0.0.9/32", "0.0.0.0", 1);
  net.AddRoute4("A", "10.0.0.8/31", "0.0.0.0", 1);
  Inventory inv(net);
  EXPECT_FALSE(inv.hasRoute({"10.0.0.9", "A", ""}));
  EXPECT_TRUE(inv.hasRoute({"10.0.0.9", "B", "10.0.0.1"}));
  EXPECT_FALSE(inv.hasRoute({"10.0.0.8", "A", ""}));
  EXPECT_FALSE(inv.hasRoute({"10.0.0.9", "C", ""}));
  EXPECT_FALSE(inv.hasRoute({"nowhere", "B", ""}));
}

TEST(Lookups, ExistsOfTheEmptyNameAndGUIDsIgnoringCase) {
  std::vector<Adapter> list{{.index = 1, .name = ""}, wired("A")};
  list[1].index = 2;
  list[1].guid = "{ABC-def}";
  // The list does hold an adapter with an empty name; the lookup still finds nothing.
  EXPECT_EQ(byName(list, ""), nullptr);
  ASSERT_NE(byGUID(list, "{abc-DEF}"), nullptr);
  EXPECT_EQ(byGUID(list, "{abc-DEF}")->name, "A");
  EXPECT_EQ(colonMAC("0a1b2c3d4e5f"), "0a:1b:2c:3d:4e:5f");
  EXPECT_EQ(colonMAC(""), "");
}

TEST(FirstLine, BlankLinesTheErrorWordAndNoOutput) {
  base::Error failure("exit status 1");
  // Blank lines are skipped and the chosen line is trimmed.
  EXPECT_EQ(firstLine("\n  \n  The bridge is busy.  \nmore\n", failure), "The bridge is busy.");
  EXPECT_EQ(firstLine("Error: The parameter is incorrect.\n", failure),
            "The parameter is incorrect.");
  // Output of nothing but white space falls back to the message of the failure.
  EXPECT_EQ(firstLine(" \n\t\n", failure), "exit status 1");
  // Only the exact word "Error:" is cut off.
  EXPECT_EQ(firstLine("Errors: two\n", failure), "Errors: two");
}

TEST(Ipv4, MasksAndPrefixes) {
  EXPECT_EQ(MaskOf(24), "255.255.255.0");
  EXPECT_EQ(MaskOf(0), "0.0.0.0");
  EXPECT_EQ(MaskOf(30), "255.255.255.252");
  EXPECT_EQ(MaskOf(32), "255.255.255.255");
  // 8 + 8 + 7 leading ones.
  EXPECT_EQ(MaskLength(*ParseIPv4("255.255.254.0")), 23);
  EXPECT_EQ(MaskLength(*ParseIPv4("255.0.255.0")), std::nullopt);
  EXPECT_FALSE(ParseIPv4("10.0.0.01"));
  EXPECT_FALSE(ParseIPv4("10.0.0"));
  EXPECT_FALSE(ParseIPv4("10.0.0.256"));
  EXPECT_FALSE(ParseIPv4Prefix("10.0.0.1/33"));
  // The length may have leading zeros or a plus sign, which an octet may not.
  EXPECT_EQ(ParseIPv4Prefix("10.0.0.1/08")->bits, 8);
  EXPECT_EQ(ParseIPv4Prefix("10.0.0.1/+8")->bits, 8);
  // Go 1.19's netip.ParsePrefix on the same texts.
  std::vector<std::pair<std::string, std::string>> errors{
      {"10.0.0.1", R"(netip.ParsePrefix("10.0.0.1"): no '/')"},
      {"10.0.0.1/33", R"(netip.ParsePrefix("10.0.0.1/33"): prefix length out of range)"},
      {"10.0.0.1/-1", R"(netip.ParsePrefix("10.0.0.1/-1"): prefix length out of range)"},
      {"x/24", R"(netip.ParsePrefix("x/24"): ParseAddr("x"): unable to parse IP)"},
      {"10.0.0.1/", R"(netip.ParsePrefix("10.0.0.1/"): bad bits after slash: "")"},
      {"10.0.0.1/a", R"(netip.ParsePrefix("10.0.0.1/a"): bad bits after slash: "a")"},
      {"10.0.0.01/24",
       R"(netip.ParsePrefix("10.0.0.01/24"): ParseAddr("10.0.0.01"): IPv4 field has octet with leading zero)"},
  };
  for (const auto& [text, want] : errors) EXPECT_EQ(PrefixError(text), want) << text;
  EXPECT_EQ(PrefixError("10.0.0.1/24"), "");
  EXPECT_EQ(ParseIPv4Prefix("192.168.1.20/24")->Masked().String(), "192.168.1.0");
}

}  // namespace
}  // namespace pelmor::nic
