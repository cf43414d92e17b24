/*
 * Checks fingerprints against a pretend network: how two of them relate, how one is printed and
 * encoded, and which host address is chosen for a device. The address and reading tests fill a
 * FakeNetwork with adapters, prefixes, routes and neighbours, then ask through an Inventory built
 * on it.
 */
#include "agent/nic/fingerprint.h"

#include <gtest/gtest.h>

#include "testing/nic/fake_network.h"

namespace pelmor::nic {
namespace {

using testing::FakeNetwork;

TEST(Compare, FourRelations) {
  struct Case {
    Fingerprint wanted, seen;
    std::string want;
  };
  // The first case has unrelated subnets and gateway addresses that differ only in letter case, so
  // the gateway must outrank the subnet. The second has different gateways on one subnet, which
  // must still count as the same subnet.
  std::vector<Case> cases{
      {{.host_cidr = "192.168.1.20/24", .gateway_mac = "AA:bb:cc:dd:ee:ff"},
       {.host_cidr = "10.0.0.5/8", .gateway_mac = "aa:BB:cc:dd:ee:ff"},
       kSameWire},
      {{.host_cidr = "192.168.1.20/24", .gateway_mac = "aa:aa:aa:aa:aa:aa"},
       {.host_cidr = "192.168.1.77/24", .gateway_mac = "bb:bb:bb:bb:bb:bb"},
       kSameSubnet},
      {{.host_cidr = "192.168.1.20/24"}, {.host_cidr = "192.168.1.77/24"}, kSameSubnet},
      {{.host_cidr = "192.168.1.20/24"}, {.host_cidr = "192.168.1.20/23"}, kElsewhere},
      {{.host_cidr = "192.168.1.20/24"}, {.host_cidr = "192.168.2.20/24"}, kElsewhere},
      {{.host_cidr = ""}, {.host_cidr = "192.168.1.20/24"}, kUnknown},
      {{.host_cidr = "192.168.1.20/24", .gateway_mac = ""},
       {.host_cidr = "", .gateway_mac = ""},
       kUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compare(c.wanted, c.seen), c.want) << c.wanted.String() << " vs " << c.seen.String();
  }
}

TEST(Fingerprint, TextFormUsableAndJson) {
  EXPECT_EQ(Fingerprint{}.String(), "? mac=? addr=? gw=?/?");
  Fingerprint only_gateway{.parent = "Ethernet", .gateway_ip = "192.168.1.1"};
  // A known gateway is not enough: Usable() depends on the host address alone.
  EXPECT_FALSE(only_gateway.Usable());
  EXPECT_EQ(only_gateway.String(), "Ethernet mac=? addr=? gw=192.168.1.1/?");
  EXPECT_EQ(*base::EncodeJson(only_gateway),
            R"({"parent":"Ethernet","parent_mac":"","host_cidr":"","gateway_ip":"192.168.1.1",)"
            R"("gateway_mac":""})");
}

TEST(HostCIDR, TheGatewaysSubnetElseTheFirstNonLinkLocal) {
  FakeNetwork net;
  net.Add({.name = "A", .mac = "020000000001"});
  net.Add({.name = "B"});
  net.SetPrefixes("A", {"10.0.0.5/8", "192.168.1.20/24"});
  net.SetPrefixes("B", {"169.254.10.5/16", "10.0.0.5/8"});
  // The inventory is built once and must see the changes made to net further down.
  Inventory inv(net);
  EXPECT_EQ(HostCIDR(inv, "B"), "10.0.0.5/8");
  net.SetPrefixes("B", {"169.254.10.5/16"});
  // A link-local address is not used even when it is the only one.
  EXPECT_EQ(HostCIDR(inv, "B"), "");

  net.AddRoute4("A", "0.0.0.0/0", "192.168.1.1", 1);
  EXPECT_EQ(HostCIDR(inv, "A"), "192.168.1.20/24");
  EXPECT_EQ(LANAddr(inv, "A"), "192.168.1.20");
  EXPECT_EQ(HostCIDR(inv, ""), "");

  FakeNetwork other;
  other.Add({.name = "A"});
  other.SetPrefixes("A", {"10.0.0.5/8", "192.168.1.20/24"});
  // This gateway is in neither prefix. HostCIDR falls back to the first address, while LANAddr has
  // no fallback and stays empty.
  other.AddRoute4("A", "0.0.0.0/0", "172.16.0.1", 1);
  Inventory inv2(other);
  EXPECT_EQ(HostCIDR(inv2, "A"), "10.0.0.5/8");
  EXPECT_EQ(LANAddr(inv2, "A"), "");
}

TEST(Read, EveryPartThatCanBeRead) {
  FakeNetwork net;
  net.Add({.name = "A", .mac = "0200000000a1"});
  net.SetPrefixes("A", {"192.168.1.20/24"});
  net.AddRoute4("A", "0.0.0.0/0", "192.168.1.1", 1);
  net.SetNeighbour("192.168.1.1", "52:54:00:aa:bb:cc");
  Inventory inv(net);
  auto ctx = base::Context::Background();
  EXPECT_EQ(Read(ctx, inv, "A"), (Fingerprint{"A", "02:00:00:00:00:a1", "192.168.1.20/24",
                                              "192.168.1.1", "52:54:00:aa:bb:cc"}));
  // A device that is not listed still keeps its name; an empty name gives an entirely empty
  // fingerprint.
  EXPECT_EQ(Read(ctx, inv, "gone"), Fingerprint{.parent = "gone"});
  EXPECT_EQ(Read(ctx, inv, ""), Fingerprint{});
}

}  // namespace
}  // namespace pelmor::nic
