/*
 * Pins the guest's derived identities to fixed vectors and checks the memory limits, the ipvtap
 * override and the witness route at their edges. The identities depend only on names, so a changed
 * vector would mean that existing guests come up with different addresses or another machine UUID.
 * Most tests start from one small configuration and add just what they examine; the adapter and
 * memory probes at the end read the real machine.
 */
#include "agent/host/guest_spec.h"

#include <gtest/gtest.h>

namespace pelmor::host::internal {
namespace {

// Reference values from Go's hash/fnv and crypto/sha256 on the same inputs.
TEST(DeriveMAC, Vectors) {
  struct Case {
    std::string node, role, want;
  } cases[] = {
      {"node-a", "sys", "52:54:00:f5:03:45"}, {"node-a", "wit", "52:54:00:6b:86:cc"},
      {"node-a", "svc", "52:54:00:df:30:5e"}, {"flock-7f3a", "svc", "52:54:00:73:03:e9"},
      {"", "sys", "52:54:00:6c:a6:db"},
  };
  for (const Case& c : cases) EXPECT_EQ(deriveMAC(c.node, c.role), c.want) << c.node << c.role;
}

TEST(DeriveUUID, Vectors) {
  // In each value the third group starts with 5, the version, and the fourth with 8, 9, a or b,
  // the variant, whatever the hash gave there.
  EXPECT_EQ(deriveUUID("node-a"), "418f7766-d7ea-5a73-a46d-45e2d3ffc467");
  EXPECT_EQ(deriveUUID("node-b"), "4599b779-2672-5c88-b173-d89e7995b03a");
  EXPECT_EQ(deriveUUID(""), "6ab470b9-4fd1-5c2a-9592-1f418c373c81");
}

// Leaves taps, flock, apps and network unset, so a test that depends on one has to set it visibly.
GuestConfig config() {
  GuestConfig c;
  c.qemu_binary = "qemu-system-x86_64";
  c.memory_mb = 1024;
  c.cores = 2;
  c.node = "node-a";
  c.control_sock = "/run/pelmor/control.sock";
  c.qmp_sock = "/run/pelmor/qmp.sock";
  return c;
}

TEST(BaseGuestSpec, FieldsAndIdentities) {
  GuestConfig c = config();
  c.system_tap = "sys0";
  platform::QEMUSpec s = baseGuestSpec(c, 8192);
  EXPECT_EQ(s.binary, "qemu-system-x86_64");
  EXPECT_EQ(s.memory_mb, 1024);
  // 8192 less the 2048 kept for the host.
  EXPECT_EQ(s.max_memory_mb, 6144);
  EXPECT_EQ(s.machine_uuid, "418f7766-d7ea-5a73-a46d-45e2d3ffc467");
  EXPECT_EQ(s.system_mac, "52:54:00:f5:03:45");
  EXPECT_EQ(s.witness_mac, "52:54:00:6b:86:cc");
  // Without a flock the service MAC is the node's own.
  EXPECT_EQ(s.service_mac, "52:54:00:df:30:5e");
  EXPECT_EQ(s.unit, "");
  EXPECT_EQ(s.UnitName(), "pelmor-guest.service");
  EXPECT_EQ(s.unit_log, GuestConfig::kDefaultUnitLog);
  // The flock replaces the node as the hashed name, so nodes of one flock get the same service
  // MAC. The expected value is the flock-7f3a vector above.
  c.flock_id = "flock-7f3a";
  EXPECT_EQ(baseGuestSpec(c, 8192).service_mac, "52:54:00:73:03:e9");
}

TEST(BaseGuestSpec, MemoryFloorAndCeiling) {
  GuestConfig c = config();
  // The floor is 384 + 512 + 256 = 1152, which lifts the configured 1024. The app without a name
  // is not counted; with it the result would be 5248.
  c.apps = {{"hass", 512}, {"mealie", 256}, {"", 4096}};
  EXPECT_EQ(baseGuestSpec(c, 8192).memory_mb, 1152);
  struct Case {
    int64_t host, mem, want_max;
  } cases[] = {
      {0, 1024, 0},
      {2048, 1024, 0},
      {2049, 1024, 0},
      {8192, 1024, 6144},
      // The ceiling would fall below the boot memory: no ceiling rather than one QEMU refuses.
      {4096, 3072, 0},
      {5120, 3072, 0},
      {5121, 3072, 3073},
  };
  // The edge is exact: 5120 - 2048 = 3072 only equals the boot memory and gives no ceiling, while
  // 5121 leaves 3073 and is kept. A host size of 0 means unknown and also gives none.
  for (const Case& k : cases) {
    GuestConfig g = config();
    g.memory_mb = k.mem;
    platform::QEMUSpec s = baseGuestSpec(g, k.host);
    EXPECT_EQ(s.max_memory_mb, k.want_max) << k.host << " " << k.mem;
    EXPECT_TRUE(s.max_memory_mb == 0 || s.max_memory_mb > s.memory_mb);
  }
}

TEST(GuestSpecFor, IpvtapSharesParentAddress) {
  GuestConfig c = config();
  c.net = GuestConfig::Network{"ipvtap", "eth0"};
  platform::QEMUSpec s = guestSpecFor(c, 8192, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(s.net_mode, "ipvtap");
  EXPECT_EQ(s.system_mac, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(s.service_mac, "aa:bb:cc:dd:ee:ff");
  // With the parent's address unknown the MAC stays empty; it does not fall back to the derived
  // one, which would differ from the parent's.
  EXPECT_EQ(guestSpecFor(c, 8192, "").system_mac, "");
  // In another mode the parent's address is ignored, even when given.
  c.net->mode = "tap";
  EXPECT_EQ(guestSpecFor(c, 8192, "aa:bb:cc:dd:ee:ff").system_mac, "52:54:00:f5:03:45");
}

TEST(ParentMAC, LoopbackHasNoneMissingAdapterNone) {
  // Linux reports an all-zero address for the loopback, which has to count as none.
  EXPECT_EQ(parentMAC("lo"), "");
  EXPECT_EQ(parentMAC("no-such-adapter-x"), "");
  EXPECT_EQ(parentMAC("../x"), "");
}

TEST(BareIP, Cases) {
  EXPECT_EQ(bareIP("10.1.2.3/24"), "10.1.2.3");
  EXPECT_EQ(bareIP("10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(bareIP(""), "");
}

TEST(NodeRoute, CompleteOnlyWithTapAndAddresses) {
  GuestConfig c = config();
  EXPECT_FALSE(nodeRoute(c).second);
  c.witness_tap = "wit0";
  c.system_cidr = "10.200.0.2/30";
  // The tap and the guest's address are not enough: the route also needs the host's own address as
  // its source.
  EXPECT_FALSE(nodeRoute(c).second);
  c.system_host_cidr = "10.200.0.1/30";
  auto [r, ok] = nodeRoute(c);
  ASSERT_TRUE(ok);
  EXPECT_EQ(r.guest_ip, "10.200.0.2");
  EXPECT_EQ(r.dev, "wit0");
  EXPECT_EQ(r.src, "10.200.0.1");
  // The same value as witness_mac in the specification, so the route points at the address the
  // guest's adapter really has.
  EXPECT_EQ(r.lladdr, "52:54:00:6b:86:cc");
}

TEST(HostMemTotalMB, ReadsThisMachine) { EXPECT_GT(hostMemTotalMB(), 0); }

}  // namespace
}  // namespace pelmor::host::internal
