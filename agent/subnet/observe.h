// The host's view of the 10.0.0.0/8 space: every prefix of /12 or longer that an adapter holds an
// address in, or that the route table holds, each once, with where it was first seen.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "agent/nic/adapter_inventory.h"
#include "agent/nic/ipv4.h"
#include "base/context.h"

namespace pelmor::subnet {

struct Observed {
  std::vector<nic::IPv4Prefix> prefixes;  // host bits cleared, in the order first seen
  // "the address on <adapter>" or "a route on this host", keyed by the prefix's CIDR text.
  std::map<std::string, std::string> where;
  // The adapter an address was first seen on, "" for a route, keyed alike: the re-parenting
  // check compares devices, never the texts above.
  std::map<std::string, std::string> device;

  // Why `candidate` is taken ("10.0.5.0/24 is the address on eth0"), or "" when it is free.
  std::string Occupied(const nic::IPv4Prefix& candidate) const;
};

// Reads the adapters' addresses (every adapter, whatever its state), then the routes. The
// context is accepted for the platforms that consult it.
Observed Observe(const base::Context& ctx, nic::AdapterInventory& inventory);

namespace internal {
// One sighting.
struct seenPrefix {
  nic::IPv4Prefix prefix;
  std::string where;
  std::string device = {};
};
// IPv4 in 10.0.0.0/8 and at least /12 long.
bool worthHonouring(const nic::IPv4Prefix& prefix);
// The sightings merged in order; a prefix seen before keeps its first text.
Observed merge(const std::vector<seenPrefix>& seen);
// The two prefixes overlap: one contains the other.
bool overlaps(const nic::IPv4Prefix& a, const nic::IPv4Prefix& b);
}  // namespace internal

}  // namespace pelmor::subnet
