// The service-address row: whether the address the household asked for can be the VM's on this
// LAN, or, with none asked for, whether the router will hand one out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/reportcard/check.h"
#include "agent/reportcard/platform_texts.h"

namespace pelmor::reportcard {

// The rows for these three facts alone, in this platform's words: none or one. A refusing row is
// the reason a new address is not taken.
std::vector<Check> VIPCheck(const std::string& host_cidr, const std::string& vip, bool answered);

namespace internal {

// The service-address facts of the card.
struct VIPFacts {
  std::string host_cidr = {};  // the machine's own address with prefix, "" when none
  std::string vip = {};        // as the household entered it, "" when none
  bool answered = false;       // something answered ARP for it
  bool leased = false;         // the machine's device holds a DHCP lease
};

// No row when the machine's own address is unknown and an address was asked for.
std::optional<Check> vipCheck(const VIPFacts& facts, const PlatformTexts& texts);
// The row with no service address asked for.
Check dhcpCheck(bool leased, const PlatformTexts& texts);
// The prefix length of "address/length": the text after the last '/', "24" without one.
std::string prefixOf(const std::string& cidr);

}  // namespace internal
}  // namespace pelmor::reportcard
