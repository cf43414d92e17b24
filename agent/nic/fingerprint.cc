/*
 * Reads which LAN a device is on and judges whether two such readings describe the same one.
 * Read() takes the adapter from a single listing, then derives the gateway, the host address that
 * fits it and the gateway's hardware address, in that order because each later part needs the
 * gateway. Compare() works on the stored text alone, so a saved fingerprint can be set against a
 * fresh one.
 */
#include "agent/nic/fingerprint.h"

#include <fmt/format.h>

#include <optional>

namespace pelmor::nic {

namespace {

const std::string& orQuestion(const std::string& field) {
  // Static, so the returned reference stays valid after the call.
  static const std::string question = "?";
  return field.empty() ? question : field;
}

}  // namespace

std::string Fingerprint::String() const {
  return fmt::format("{} mac={} addr={} gw={}/{}", orQuestion(parent), orQuestion(parent_mac),
                     orQuestion(host_cidr), orQuestion(gateway_ip), orQuestion(gateway_mac));
}

std::string onGatewaySubnet(const std::vector<IPv4Prefix>& prefixes, const std::string& gateway) {
  std::optional<IPv4> gw = ParseIPv4(gateway);
  if (!gw) return {};
  for (const IPv4Prefix& p : prefixes) {
    // The first prefix that contains the gateway wins, in the order given.
    if (p.Contains(*gw)) return p.String();
  }
  return {};
}

std::string pickHostCIDR(const std::vector<IPv4Prefix>& prefixes, const std::string& gateway) {
  std::string on = onGatewaySubnet(prefixes, gateway);
  if (!on.empty()) return on;
  // With no address on the gateway's subnet, or no readable gateway, the first address that is not
  // link-local is used.
  for (const IPv4Prefix& p : prefixes) {
    if (!p.addr.LinkLocal()) return p.String();
  }
  return {};
}

std::string hostCIDR(const Inventory& inventory, const std::string& dev,
                     const std::string& gateway) {
  return pickHostCIDR(inventory.prefixes4(dev), gateway);
}

std::string HostCIDR(const Inventory& inventory, const std::string& dev) {
  if (dev.empty()) return {};
  return hostCIDR(inventory, dev, inventory.defaultGateway(dev));
}

std::string LANAddr(const Inventory& inventory, const std::string& dev) {
  if (dev.empty()) return {};
  std::string on = onGatewaySubnet(inventory.prefixes4(dev), inventory.defaultGateway(dev));
  // When on is empty, find gives npos and the result is empty too.
  return on.substr(0, on.find('/'));
}

Fingerprint Read(const base::Context& ctx, const Inventory& inventory, const std::string& dev) {
  if (dev.empty()) return {};
  Fingerprint f;
  f.parent = dev;
  // One read of the adapters serves every part: a device that is not listed has none of them.
  const std::vector<Adapter> list = inventory.adapters();
  const Adapter* a = byName(list, dev);
  if (a == nullptr) return f;
  f.parent_mac = colonMAC(a->mac);
  f.gateway_ip = inventory.gatewayOf(*a);
  f.host_cidr = pickHostCIDR(inventory.prefixesOf(*a), f.gateway_ip);
  if (!f.gateway_ip.empty()) f.gateway_mac = inventory.neighbourOf(ctx, *a, f.gateway_ip);
  return f;
}

bool sameSubnet(const std::string& a, const std::string& b) {
  std::optional<IPv4Prefix> pa = ParseIPv4Prefix(a);
  std::optional<IPv4Prefix> pb = ParseIPv4Prefix(b);
  return pa && pb && pa->bits == pb->bits && pa->Masked() == pb->Masked();
}

Relation Compare(const Fingerprint& wanted, const Fingerprint& seen) {
  // Equal gateway addresses settle it, whatever the subnets are. Different or missing ones decide
  // nothing, and the subnets are compared next.
  if (!wanted.gateway_mac.empty() && !seen.gateway_mac.empty() &&
      equalFold(wanted.gateway_mac, seen.gateway_mac)) {
    return kSameWire;
  }
  if (wanted.host_cidr.empty() || seen.host_cidr.empty()) return kUnknown;
  if (sameSubnet(wanted.host_cidr, seen.host_cidr)) return kSameSubnet;
  return kElsewhere;
}

}  // namespace pelmor::nic
