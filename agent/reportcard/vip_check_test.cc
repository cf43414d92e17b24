/*
 * Pins the service-address row word for word, including the suggested fix. One table feeds facts
 * to vipCheck and compares the whole Check, a second test enters through VIPCheck with its three
 * arguments, and the last tries prefixOf alone. The table passes WindowsTexts() explicitly, so its
 * expected command does not depend on the platform the tests run on, whereas the VIPCheck test
 * looks only at row count and status.
 */
#include "agent/reportcard/vip_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pelmor::reportcard {
namespace {

using internal::VIPFacts;

// Has to equal the install_command of WindowsTexts(), since two expected fixes end with it.
constexpr char kInstall[] =
    "powershell -NoProfile -Command \"irm https://releases.pelmor.net/install.ps1 | iex\"";
constexpr char kInvalidFix[] =
    "set PELMOR_VIP_ADDR to an address on this machine's LAN, in CIDR form (e.g. "
    "PELMOR_VIP_ADDR=192.168.1.50/24)";

// A separate copy of the advice, so that changed wording in the code under test shows up as a
// failure.
std::string pickFree(const std::string& lan) {
  return "pick a free address inside " + lan +
         ", or leave PELMOR_VIP_ADDR unset and let your router assign one";
}

TEST(VIPCheck, Rows) {
  struct Case {
    VIPFacts facts;
    std::optional<Check> want;
  };
  const std::string host = "192.168.1.20/24";
  const std::vector<Case> cases = {
      {{.host_cidr = host, .vip = "192.168.1.50"},
       Check{"vip", kRefuse,
             "the service address \"192.168.1.50\" is not a valid IPv4 address/prefix",
             kInvalidFix}},
      {{.host_cidr = host, .vip = "fd00::5/64"},
       Check{"vip", kRefuse,
             "the service address \"fd00::5/64\" is not a valid IPv4 address/prefix", kInvalidFix}},
      {{.host_cidr = host, .vip = "home\tbox"},
       Check{"vip", kRefuse,
             "the service address \"home\\tbox\" is not a valid IPv4 address/prefix", kInvalidFix}},
      {{.host_cidr = host, .vip = "192.168.1.20/24"},
       Check{"vip", kRefuse, "the service address 192.168.1.20 is this machine's own address",
             "the VM claims the VIP as a second machine on your LAN, so it cannot be the host's "
             "address; set PELMOR_VIP_ADDR to a free one"}},
      // Its own address refuses even when nothing answered and the prefix differs.
      {{.host_cidr = host, .vip = "192.168.1.20/16", .answered = false},
       Check{"vip", kRefuse, "the service address 192.168.1.20 is this machine's own address",
             "the VM claims the VIP as a second machine on your LAN, so it cannot be the host's "
             "address; set PELMOR_VIP_ADDR to a free one"}},
      {{.host_cidr = host, .vip = "192.168.1.50/24", .answered = true},
       Check{"vip", kRefuse,
             "the service address 192.168.1.50 is already in use on this LAN (something answered "
             "for it)",
             pickFree("192.168.1.0/24")}},
      {{.host_cidr = host, .vip = "192.168.1.50/24"},
       Check{"vip", kPass,
             "service address 192.168.1.50 is on this machine's LAN (192.168.1.0/24), and nothing "
             "answered for it",
             ""}},
      {{.host_cidr = host, .vip = "192.168.1.0/24"},
       Check{"vip", kRefuse,
             "the service address 192.168.1.0 is the network or broadcast address of this "
             "machine's LAN (192.168.1.0/24)",
             pickFree("192.168.1.0/24")}},
      {{.host_cidr = host, .vip = "192.168.1.255/24"},
       Check{"vip", kRefuse,
             "the service address 192.168.1.255 is the network or broadcast address of this "
             "machine's LAN (192.168.1.0/24)",
             pickFree("192.168.1.0/24")}},
      {{.host_cidr = "10.0.0.1/30", .vip = "10.0.0.3/30"},
       Check{"vip", kRefuse,
             "the service address 10.0.0.3 is the network or broadcast address of this machine's "
             "LAN (10.0.0.0/30)",
             pickFree("10.0.0.0/30")}},
      // On a /31 both addresses are hosts'.
      {{.host_cidr = "10.0.0.0/31", .vip = "10.0.0.1/31"},
       Check{"vip", kPass,
             "service address 10.0.0.1 is on this machine's LAN (10.0.0.0/31), and nothing "
             "answered for it",
             ""}},
      {{.host_cidr = "10.1.2.3/16", .vip = "192.168.1.50/24"},
       Check{"vip", kRefuse,
             "the service address 192.168.1.50 is not on this machine's LAN (10.1.0.0/16)",
             std::string("pelmor would claim an address nobody on your network can reach. Pick a "
                         "free address inside 10.1.0.0/16 and re-run: "
                         "`PELMOR_VIP_ADDR=<address>/16 ") +
                 kInstall + "`"}},
      {{.host_cidr = "", .vip = "192.168.1.50/24", .answered = true}, std::nullopt},
      {{.host_cidr = "192.168.1.20", .vip = "192.168.1.50/24"}, std::nullopt},
      {{.host_cidr = host, .leased = true},
       Check{"vip", kPass,
             "no service address set, and this network hands out addresses (this machine holds "
             "a DHCP lease)",
             ""}},
      {{.host_cidr = host, .leased = false},
       Check{"vip", kWarn,
             "no service address set, and this machine's own address does not look DHCP-assigned",
             std::string("pelmor will ask your router for an address when it starts. If your "
                         "network has no DHCP server, set one explicitly instead: "
                         "`PELMOR_VIP_ADDR=<free-address>/<prefix> ") +
                 kInstall + "`"}},
  };
  for (const Case& c : cases) {
    // The label shows host and service address, which identify a case except where just answered
    // or leased differs.
    EXPECT_EQ(internal::vipCheck(c.facts, WindowsTexts()), c.want)
        << c.facts.host_cidr << " " << c.facts.vip;
  }
}

TEST(VIPCheck, ThreeFactsAlone) {
  // An unknown host address gives an empty vector, the public form of nullopt.
  EXPECT_TRUE(VIPCheck("", "192.168.1.50/24", false).empty());
  // The same address with and without an answer: that one flag turns PASS into REFUSE.
  std::vector<Check> rows = VIPCheck("192.168.1.20/24", "192.168.1.50/24", true);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, kRefuse);
  // at(0) throws on an empty vector, so a lost row fails the test instead of reading past the end.
  EXPECT_EQ(VIPCheck("192.168.1.20/24", "192.168.1.50/24", false).at(0).status, kPass);
}

TEST(PrefixOf, LastSlash) {
  EXPECT_EQ(internal::prefixOf("10.0.0.1/8"), "8");
  EXPECT_EQ(internal::prefixOf("10.0.0.1"), "24");
  // Splitting at the last slash gives 20; the first slash would give b/20.
  EXPECT_EQ(internal::prefixOf("a/b/20"), "20");
}

}  // namespace
}  // namespace pelmor::reportcard
