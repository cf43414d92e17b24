// What the mDNS publisher publishes at one time, and how it is read from the guest agent's files
// and the routes table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/routes/table.h"

namespace pelmor::reverseproxy {

// One service record to register.
struct MdnsService {
  std::string instance;
  std::string typ;   // "_mqtt._tcp"
  std::string host;  // the app's host name the record points at
  std::uint16_t port = 0;
  bool operator==(const MdnsService&) const = default;
};

struct MdnsWorld {
  std::string addr;                // the service address, without prefix
  std::vector<std::string> names;  // byte order, no duplicates
  std::vector<MdnsService> svcs;   // by type, then instance
  bool empty() const { return addr.empty() || (names.empty() && svcs.empty()); }
  bool operator==(const MdnsWorld&) const = default;
};

// The household interfaces, in order.
inline const std::vector<std::string>& householdNICs() {
  static const std::vector<std::string> nics{"eth1", "eth2", "eth3"};
  return nics;
}

// The flock's .local name, the appliance's, and the apps' .local host names, all at `addr`; the
// apps' announcements as services pointing at each app's first host name. Nothing without an
// address.
MdnsWorld mdnsWorldFor(std::string_view addr, std::string_view flock,
                       const std::vector<routes::App>& apps);

// "nothing", or "%d name(s) and %d service record(s) at %s".
std::string describe(const MdnsWorld& world);

// The last `key=value` of the file, trimmed and unquoted; empty when the file cannot be read.
std::string envValue(const std::string& path, std::string_view key);

// VIP_ADDR of `live`, else of `configured`, cut at its "/" and trimmed.
std::string mdnsVIP(const std::string& live, const std::string& configured);

}  // namespace pelmor::reverseproxy
