// The LAN behind a device: the device, its hardware address, the host's address on the gateway's
// subnet, the gateway and the gateway's hardware address; and how two such readings relate.
#pragma once

#include <string>
#include <vector>

#include "agent/nic/inventory.h"
#include "agent/nic/ipv4.h"
#include "base/context.h"
#include "base/json.h"

namespace pelmor::nic {

struct Fingerprint {
  std::string parent = {};
  std::string parent_mac = {};  // colon-separated lower-case pairs
  std::string host_cidr = {};   // the host's own address and prefix length
  std::string gateway_ip = {};
  std::string gateway_mac = {};

  bool Usable() const { return !host_cidr.empty(); }
  // "%s mac=%s addr=%s gw=%s/%s", each empty field printed as "?".
  std::string String() const;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};
PELMOR_JSON_FIELDS(Fingerprint, (parent, "parent"), (parent_mac, "parent_mac"),
                   (host_cidr, "host_cidr"), (gateway_ip, "gateway_ip"),
                   (gateway_mac, "gateway_mac"));

// "same-wire", "same-subnet", "elsewhere" or "unknown".
using Relation = std::string;
inline constexpr char kSameWire[] = "same-wire";
inline constexpr char kSameSubnet[] = "same-subnet";
inline constexpr char kElsewhere[] = "elsewhere";
inline constexpr char kUnknown[] = "unknown";

// A fresh fingerprint of the device; nothing fails, what cannot be read stays empty.
Fingerprint Read(const base::Context& ctx, const Inventory& inventory, const std::string& dev);
// The host's IPv4 address/length on the device, preferring the gateway's subnet.
std::string HostCIDR(const Inventory& inventory, const std::string& dev);
// The host's address on the gateway's subnet, without length; "" without one.
std::string LANAddr(const Inventory& inventory, const std::string& dev);
Relation Compare(const Fingerprint& wanted, const Fingerprint& seen);

// Used inside the folder.
std::string hostCIDR(const Inventory& inventory, const std::string& dev,
                     const std::string& gateway);
std::string onGatewaySubnet(const std::vector<IPv4Prefix>& prefixes, const std::string& gateway);
std::string pickHostCIDR(const std::vector<IPv4Prefix>& prefixes, const std::string& gateway);
bool sameSubnet(const std::string& a, const std::string& b);

}  // namespace pelmor::nic
