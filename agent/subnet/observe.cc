/*
 * Gathers the IPv4 prefixes in use from adapters and routes, merges them into one list and tells
 * whether a candidate subnet collides with it, and why.
 */
#include "agent/subnet/observe.h"

#include <algorithm>

namespace pelmor::subnet {

namespace internal {

bool worthHonouring(const nic::IPv4Prefix& prefix) {
  return prefix.bits >= 12 && prefix.bits <= 32 && prefix.addr.bytes[0] == 10;
}

bool overlaps(const nic::IPv4Prefix& a, const nic::IPv4Prefix& b) {
  const int bits = std::min(a.bits, b.bits);
  const nic::IPv4Prefix shorter{a.bits <= b.bits ? a.addr : b.addr, bits};
  return shorter.Contains(a.bits <= b.bits ? b.addr : a.addr);
}

Observed merge(const std::vector<seenPrefix>& seen) {
  Observed out;
  for (const seenPrefix& s : seen) {
    nic::IPv4Prefix masked{s.prefix.Masked(), s.prefix.bits};
    if (!worthHonouring(masked)) continue;
    auto [it, fresh] = out.where.emplace(masked.String(), s.where);
    if (!fresh) continue;
    out.prefixes.push_back(masked);
    out.device[it->first] = s.device;
  }
  return out;
}

}  // namespace internal

std::string Observed::Occupied(const nic::IPv4Prefix& candidate) const {
  for (const nic::IPv4Prefix& p : prefixes) {
    if (!internal::overlaps(p, candidate)) continue;
    auto it = where.find(p.String());
    if (it == where.end() || it->second.empty()) return p.String() + " is already on this machine";
    return p.String() + " is " + it->second;
  }
  return {};
}

Observed Observe(const base::Context&, nic::AdapterInventory& inventory) {
  std::vector<internal::seenPrefix> seen;
  for (const nic::Adapter& adapter : inventory.Adapters()) {
    for (const nic::IPv4Prefix& p : inventory.Prefixes4(adapter)) {
      seen.push_back({p, "the address on " + adapter.name, adapter.name});
    }
  }
  for (const nic::Route4& route : inventory.Routes4()) {
    seen.push_back({route.dst, "a route on this host"});
  }
  return internal::merge(seen);
}

}  // namespace pelmor::subnet
