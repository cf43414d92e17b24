// clang-format off
#include "base/win32_sockets.h"
#include <iphlpapi.h>
// clang-format on

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "agent/nic/inventory.h"
#include "agent/nic/selection.h"
#include "agent/nic/windows_inventory.h"
#include "base/registry/registry.h"
#include "testing/fake_registry.h"

namespace pelmor::nic {
namespace {

using ::testing::Contains;
using ::testing::Not;

// The system's loopback interface, which Wine lists too.
Adapter loopback(WindowsInventory& inventory) {
  for (const Adapter& a : inventory.Adapters()) {
    if (a.if_type == kIfTypeLoopback) return a;
  }
  ADD_FAILURE() << "no loopback interface listed";
  return {};
}

bool present(const char* function) {
  return base::win32::BindSystemFunction(L"iphlpapi.dll", function) != nullptr;
}

TEST(WindowsInventoryTest, ListsTheLoopbackInterfaceWithItsAddress) {
  WindowsInventory inventory(registry::SystemRegistry());
  const Adapter lo = loopback(inventory);
  EXPECT_FALSE(lo.name.empty());
  EXPECT_TRUE(lo.up);
  EXPECT_TRUE(lo.ip_bound);
  EXPECT_FALSE(lo.filter);
  EXPECT_FALSE(lo.tap);
  EXPECT_TRUE(lo.guid.starts_with("{") && lo.guid.ends_with("}")) << lo.guid;
  EXPECT_THAT(inventory.Prefixes4(lo), Contains(*ParseIPv4Prefix("127.0.0.1/8")));
  EXPECT_FALSE(inventory.IsBridgeDevice(lo));
  EXPECT_FALSE(inventory.IsHardware(lo));
  // An interface that is not listed has no addresses.
  EXPECT_TRUE(inventory.Prefixes4(Adapter{.index = 0x7fffffff}).empty());

  // The ordinary list holds it too, and NIC selection leaves it out.
  bool ordinary = false;
  for (const Adapter& a : inventory.OrdinaryAdapters()) ordinary |= a == lo;
  EXPECT_TRUE(ordinary);
  EXPECT_THAT(Candidates(Inventory(inventory)), Not(Contains(lo.name)));

  const Inventory shared(inventory);
  EXPECT_TRUE(shared.Exists(lo.name));
  EXPECT_TRUE(shared.Carrier(lo.name));
  EXPECT_FALSE(shared.Wireless(lo.name));
  EXPECT_FALSE(shared.Leased(lo.name));
  EXPECT_FALSE(shared.Exists(""));
}

TEST(WindowsInventoryTest, RoutesGoOutOfListedInterfaces) {
  WindowsInventory inventory(registry::SystemRegistry());
  const std::vector<Adapter> list = inventory.Adapters();
  for (const Route4& route : inventory.Routes4()) {
    EXPECT_NE(byIndex(list, route.index), nullptr) << route.dst.String();
    EXPECT_GE(route.dst.bits, 0);
    EXPECT_LE(route.dst.bits, 32);
  }
  // A hardware-less loopback never carries the household's default route; what does is a listed
  // hardware adapter with carrier (under Wine, the build machine's own interface).
  const std::string best = Inventory(inventory).DefaultRoute("");
  EXPECT_NE(best, loopback(inventory).name);
  if (!best.empty()) {
    const Adapter* carrier = byName(list, best);
    ASSERT_NE(carrier, nullptr);
    EXPECT_TRUE(carrier->up);
    EXPECT_TRUE(inventory.IsHardware(*carrier));
  }
}

// The interface entry and the stack table are bound by name: where this Windows (or Wine) lacks
// them the metric is 0 and the stack is empty, so that no adapter has a master.
TEST(WindowsInventoryTest, MissingIPHelperCallsReadAsNone) {
  WindowsInventory inventory(registry::SystemRegistry());
  const Adapter lo = loopback(inventory);
  if (!present("GetIpInterfaceEntry")) {
    EXPECT_EQ(inventory.InterfaceMetric(lo.index), 0u);
  }
  const std::vector<StackRow> rows = inventory.Stack();
  if (!present("GetIfStackTable")) {
    EXPECT_TRUE(rows.empty());
  }
  EXPECT_EQ(Inventory(inventory).ParentOf(lo.name), "");
  EXPECT_EQ(inventory.SpeedOf(Adapter{.index = 0x7fffffff}), 0u);
  EXPECT_FALSE(inventory.IsHardware(Adapter{.index = 0x7fffffff}));
}

// Wine's class key has no adapters; entries written there, under GUIDs of this process's own so
// that tests running beside it in the same Wine prefix see none of them, name one adapter with
// the bridge's driver and another with a card's, and the inventory reads them from the registry.
TEST(WindowsInventoryTest, TheBridgeIsToldByItsClassKeyEntry) {
  registry::Registry& reg = registry::SystemRegistry();
  WindowsInventory inventory(reg);
  const std::string pid = fmt::format("{:012x}", ::GetCurrentProcessId());
  const Adapter bridge{.name = "Network Bridge", .guid = "{5E1B0000-0000-0000-0000-" + pid + "}"};
  const Adapter card{.name = "Ethernet", .guid = "{5E1B0001-0000-0000-0000-" + pid + "}"};
  const std::string entry = std::string(kAdapterClassKey) + "\\pelmor-" + pid + "-bridge";
  const std::string other = std::string(kAdapterClassKey) + "\\pelmor-" + pid + "-card";
  const auto root = registry::RegistryRoot::kLocalMachine;
  ASSERT_TRUE(
      reg.Write(root, other, "NetCfgInstanceId", registry::RegistryValue::String(card.guid)));
  ASSERT_TRUE(reg.Write(root, other, "ComponentId", registry::RegistryValue::String("pci\\x")));
  // The registry's GUID in lower case, the driver's name in capitals: both compared ignoring case.
  std::string lower = bridge.guid;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_TRUE(reg.Write(root, entry, "NetCfgInstanceId", registry::RegistryValue::String(lower)));
  ASSERT_TRUE(reg.Write(root, entry, "ComponentId",
                        registry::RegistryValue::String("COMPOSITEBUS\\MS_IMPLAT_MP")));
  EXPECT_EQ(inventory.ComponentID(bridge.guid), "COMPOSITEBUS\\MS_IMPLAT_MP");
  EXPECT_TRUE(inventory.IsBridgeDevice(bridge));
  EXPECT_EQ(inventory.ComponentID(card.guid), "pci\\x");
  EXPECT_FALSE(inventory.IsBridgeDevice(card));
  // The name plays no part: Wine's loopback interface is no bridge, whatever it is called.
  Adapter named = loopback(inventory);
  named.name = kBridgeName;
  EXPECT_FALSE(inventory.IsBridgeDevice(named));
  for (const std::string& key : {entry, other}) {
    EXPECT_EQ(::RegDeleteTreeW(HKEY_LOCAL_MACHINE, base::win32::Wide(key).c_str()), ERROR_SUCCESS);
  }
  EXPECT_FALSE(inventory.IsBridgeDevice(bridge));
}

TEST(WindowsInventoryTest, ComponentIDSkipsEntriesWithoutAnInstance) {
  testing::FakeRegistry reg;
  const auto root = registry::RegistryRoot::kLocalMachine;
  const std::string key = kAdapterClassKey;
  WindowsInventory inventory(reg);
  // No class key at all.
  EXPECT_EQ(inventory.ComponentID("{a}"), "");
  ASSERT_TRUE(reg.Write(root, key + "\\Properties", "x", registry::RegistryValue::Dword(1)));
  ASSERT_TRUE(
      reg.Write(root, key + "\\0000", "ComponentId", registry::RegistryValue::String("c0")));
  ASSERT_TRUE(
      reg.Write(root, key + "\\0001", "NetCfgInstanceId", registry::RegistryValue::String("{A}")));
  EXPECT_EQ(inventory.ComponentID("{a}"), "");  // the entry has no ComponentId
  EXPECT_EQ(inventory.ComponentID(""), "");     // an entry without an instance is no match
  ASSERT_TRUE(
      reg.Write(root, key + "\\0001", "ComponentId", registry::RegistryValue::String("c1")));
  EXPECT_EQ(inventory.ComponentID("{a}"), "c1");
}

TEST(WindowsInventoryTest, TheListTakesTheSizeAskedForAndAtMostThreeCalls) {
  struct Case {
    std::vector<uint32_t> answers;
    bool read;
    int calls;
  };
  const Case cases[] = {
      {{NO_ERROR}, true, 1},
      {{ERROR_BUFFER_OVERFLOW, NO_ERROR}, true, 2},
      {{ERROR_BUFFER_OVERFLOW, ERROR_BUFFER_OVERFLOW, NO_ERROR}, true, 3},
      {{ERROR_BUFFER_OVERFLOW, ERROR_BUFFER_OVERFLOW, ERROR_BUFFER_OVERFLOW, NO_ERROR}, false, 3},
      {{ERROR_NOT_ENOUGH_MEMORY}, false, 1},
      {{ERROR_BUFFER_OVERFLOW, ERROR_NO_DATA}, false, 2},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> sizes;
    bool visited = false;
    const bool read = internal::readAdaptersList(
        [&](void*, uint32_t* size) {
          sizes.push_back(*size);
          *size = 0x4000 * 2 + static_cast<uint32_t>(sizes.size());
          return c.answers[sizes.size() - 1];
        },
        [&](const void*) { visited = true; });
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(visited, c.read);
    ASSERT_EQ(static_cast<int>(sizes.size()), c.calls);
    EXPECT_EQ(sizes[0], 0x4000u);
    for (size_t i = 1; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], 0x4000u * 2 + i);
  }
}

TEST(WindowsInventoryTest, AnEntryBecomesTheAdapterRecord) {
  IP_ADAPTER_ADDRESSES e{};
  wchar_t name[] = L"Ethernet \u00fc";
  wchar_t desc[] = L"TAP-Windows Adapter V9 #2";
  char guid[] = "{4D36E972-0000-0000-0000-000000000001}";
  e.IfIndex = 7;
  e.FriendlyName = name;
  e.Description = desc;
  e.AdapterName = guid;
  e.IfType = kIfTypeWireless;
  e.OperStatus = IfOperStatusUp;
  e.Flags = IP_ADAPTER_IPV6_ENABLED;
  const unsigned char mac[] = {0x0A, 0x1b, 0xC2, 0x03, 0xff, 0x00};
  std::memcpy(e.PhysicalAddress, mac, sizeof mac);
  e.PhysicalAddressLength = sizeof mac;
  sockaddr_in server{};
  e.Dhcpv4Server.lpSockaddr = reinterpret_cast<sockaddr*>(&server);
  const Adapter a = internal::adapterOf(&e, true);
  EXPECT_EQ(a, (Adapter{.index = 7,
                        .name = "Ethernet \u00fc",
                        .if_type = kIfTypeWireless,
                        .up = true,
                        .ip_bound = true,
                        .desc = "TAP-Windows Adapter V9 #2",
                        .filter = true,
                        .leased = true,
                        .guid = guid,
                        .mac = "0a1bc203ff00",
                        .tap = true}));

  IP_ADAPTER_ADDRESSES bare{};
  bare.OperStatus = IfOperStatusDown;
  bare.Flags = 0x40;  // neither IP version bound
  const Adapter b = internal::adapterOf(&bare, false);
  EXPECT_EQ(b, Adapter{});
  EXPECT_FALSE(b.Real());
  // More than eight bytes of address: the first eight.
  bare.PhysicalAddressLength = 10;
  std::memset(bare.PhysicalAddress, 0xab, sizeof bare.PhysicalAddress);
  EXPECT_EQ(internal::adapterOf(&bare, false).mac, "abababababababab");
  bare.Flags = IP_ADAPTER_IPV4_ENABLED;
  EXPECT_TRUE(internal::adapterOf(&bare, false).ip_bound);
}

TEST(WindowsInventoryTest, RegistrationIsOnceAndABurstLeavesOneSignal) {
  WindowsInventory first(registry::SystemRegistry());
  WindowsInventory second(registry::SystemRegistry());
  base::Result<std::shared_ptr<LinkChangeQueue>> queue = first.LinkChanges();
  ASSERT_TRUE(queue) << queue.error().message();
  base::Result<std::shared_ptr<LinkChangeQueue>> again = second.LinkChanges();
  ASSERT_TRUE(again);
  EXPECT_EQ(queue->get(), again->get());
  while ((*queue)->TryReceive()) {
  }
  internal::noteLinkChange();
  internal::noteLinkChange();
  EXPECT_EQ((*queue)->Size(), 1u);
  EXPECT_TRUE((*queue)->TryReceive());
  EXPECT_FALSE((*queue)->TryReceive());
}

}  // namespace
}  // namespace pelmor::nic
