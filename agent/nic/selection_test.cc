/*
 * Checks device selection and its advice against a fake network, without touching the machine's
 * adapters. The first tests cover the three errors with their exact texts, the next ones cover how
 * a chosen adapter maps onto a bridge, and the last covers names that do not exist. Each test
 * fills its own network before it wraps it in an Inventory.
 */
#include "agent/nic/selection.h"

#include <gtest/gtest.h>

#include "testing/nic/fake_network.h"

namespace pelmor::nic {
namespace {

using testing::FakeNetwork;

// Up, bound to IP and with its name as guid, so a test changes only what it is about.
Adapter adapter(std::string name, uint32_t type = kIfTypeEthernet) {
  return Adapter{.name = name, .if_type = type, .up = true, .ip_bound = true, .guid = name};
}

TEST(Select, ANamedAdapterThatDoesNotExist) {
  FakeNetwork net;
  net.Add(adapter("Ethernet"));
  net.Add(adapter("Wi-Fi", kIfTypeWireless));
  net.Add(adapter("Loopback Pseudo-Interface 1", kIfTypeLoopback), false);
  Selection s = Select(Inventory(net), "Ethernet 7", "");
  // The missing name is kept for the advice, yet the error makes the selection unusable.
  EXPECT_EQ(s.dev, "Ethernet 7");
  EXPECT_TRUE(s.override);
  ASSERT_TRUE(s.err);
  EXPECT_TRUE(s.err->Is(kErrNoSuchDevice));
  EXPECT_EQ(s.err->message(), "no such device: Ethernet 7");
  EXPECT_FALSE(s.Usable());
  // The loopback adapter was added too, but it is left out of the advice.
  EXPECT_EQ(s.Fix(),
            "PELMOR_NIC names Ethernet 7, which this machine does not have. Name the device "
            "yourself with PELMOR_NIC -- this machine has: Ethernet, Wi-Fi");
}

TEST(Select, OnlyLoopback) {
  FakeNetwork net;
  net.Add(adapter("Loopback Pseudo-Interface 1", kIfTypeLoopback), false);
  Selection s = Select(Inventory(net), "", "");
  ASSERT_TRUE(s.err);
  EXPECT_TRUE(s.err->Is(kErrNoInterfaces));
  EXPECT_EQ(s.Fix(),
            "connect this machine to your network (wired ethernet recommended); it has no network "
            "device but loopback");
}

TEST(Select, NoDefaultRoute) {
  FakeNetwork net;
  net.Add(adapter("Ethernet"));
  Selection s = Select(Inventory(net), "", "");
  EXPECT_EQ(s.dev, "");
  ASSERT_TRUE(s.err);
  // The sentinel's bare text: there is no device name to wrap around it.
  EXPECT_EQ(s.err->message(), "no default route");
  EXPECT_EQ(s.Fix(),
            "this machine has no default route, so there is no way to tell which device is on "
            "your home network. Name the device yourself with PELMOR_NIC -- this machine has: "
            "Ethernet");
}

TEST(Select, ANamedMemberOfSomeBridgeGivesTheBridge) {
  FakeNetwork net;
  net.Add(adapter("Ethernet"));
  net.AddBridge("Network Bridge", {"Ethernet"});
  Selection s = Select(Inventory(net), "Ethernet", "");
  EXPECT_EQ(s.dev, "Network Bridge");
  EXPECT_TRUE(s.bridge);
  // The bridge is not the product's own, so it is used as it stands and no member is swapped.
  EXPECT_EQ(s.swap_in, "");
  EXPECT_TRUE(s.Usable());
  EXPECT_EQ(s.Fix(), "");
}

TEST(Select, AChosenWiredAdapterIsSwappedIntoOurBridge) {
  FakeNetwork net;
  net.Add(adapter("Ethernet"));
  net.Add(adapter("Ethernet 2"));
  net.AddBridge(kBridgeName, {"Ethernet 2"});
  // Our bridge's member is down and the default route runs over Ethernet, which is outside the
  // bridge. The bridge is still the device, with Ethernet to be swapped in first.
  net.Find("Ethernet 2")->up = false;
  net.AddRoute4("Ethernet", "0.0.0.0/0", "192.168.1.1", 1);
  Selection s = Select(Inventory(net), "", "");
  EXPECT_EQ(s.dev, kBridgeName);
  EXPECT_TRUE(s.bridge);
  EXPECT_FALSE(s.override);
  EXPECT_EQ(s.swap_in, "Ethernet");
  EXPECT_EQ(s.Fix(), "");
}

TEST(Select, AChosenWiFiAdapterWithoutOurBridge) {
  FakeNetwork net;
  net.Add(adapter("Wi-Fi", kIfTypeWireless));
  net.AddRoute4("Wi-Fi", "0.0.0.0/0", "192.168.1.1", 1);
  // Goes through Choose, which must give what Select gives.
  Selection s = Choose(base::Context::Background(), Inventory(net), "", "");
  EXPECT_EQ(s.dev, "Wi-Fi");
  EXPECT_TRUE(s.wireless);
  EXPECT_FALSE(s.bridge);
  EXPECT_EQ(s.Fix(), "");
}

TEST(Wrappers, UpAndBuiltOfAbsentNames) {
  FakeNetwork net;
  net.Add(adapter("Ethernet"));
  Inventory inv(net);
  EXPECT_TRUE(Up(inv, "Ethernet"));
  EXPECT_FALSE(Up(inv, "Ethernet 9"));
  // No tap was added, so the name is absent and the answer is false.
  EXPECT_FALSE(Built(inv, kTapName));
}

}  // namespace
}  // namespace pelmor::nic
