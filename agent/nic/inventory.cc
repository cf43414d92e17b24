/*
 * Answers questions about adapters, bridges and routes by reading the platform anew and searching
 * the result. The free functions search a list or a set of stack rows handed to them; the methods
 * fetch those and pass them in. Bridge relations rest on masterIn, which climbs the stack with
 * walk, and on memberIn, which inverts it by asking for the master of one adapter after another. A
 * method that needs adapters and stack together takes both from one AdaptersAndStack snapshot, so
 * that their interface indexes agree. Lookups return pointers into the caller's list, which has to
 * outlive them.
 */
#include "agent/nic/inventory.h"

#include <deque>
#include <set>

#include "base/strings.h"

namespace pelmor::nic {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, and a plain char above 127 can
    // be negative, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

const Adapter* byName(const std::vector<Adapter>& list, const std::string& name) {
  // Without this check an empty name would match the first adapter whose own name is empty.
  if (name.empty()) return nullptr;
  for (const Adapter& a : list) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

const Adapter* byIndex(const std::vector<Adapter>& list, uint32_t index) {
  for (const Adapter& a : list) {
    if (a.index == index) return &a;
  }
  return nullptr;
}

const Adapter* byGUID(const std::vector<Adapter>& list, const std::string& guid) {
  for (const Adapter& a : list) {
    if (a.Real() && equalFold(a.guid, guid)) return &a;
  }
  return nullptr;
}

void walk(const std::vector<StackRow>& rows, uint32_t start,
          const std::function<bool(uint32_t)>& visit) {
  // Indexes are marked as seen when found, so each is visited at most once and the walk ends even
  // if the rows form a loop; `start` itself is not visited. With 2 below 5 and 5 below 9, starting
  // at 2 visits 5, then 9.
  std::set<uint32_t> seen{start};
  std::deque<uint32_t> queue{start};
  while (!queue.empty()) {
    uint32_t at = queue.front();
    queue.pop_front();
    for (const StackRow& row : rows) {
      if (row.lower != at || seen.contains(row.higher)) continue;
      seen.insert(row.higher);
      if (visit(row.higher)) return;
      queue.push_back(row.higher);
    }
  }
}

std::string masterIn(const std::vector<Adapter>& list, const std::vector<StackRow>& rows,
                     const std::string& name) {
  const Adapter* adapter = byName(list, name);
  if (adapter == nullptr || adapter->ip_bound) return {};
  std::string found;
  walk(rows, adapter->index, [&](uint32_t index) {
    const Adapter* above = byIndex(list, index);
    // Answering false keeps climbing past a layer that is absent from the list, unnamed or not
    // IP-bound. A port in a bond that is itself in a bridge thus yields the bridge.
    if (above == nullptr || !above->ip_bound || above->name.empty()) return false;
    found = above->name;
    return true;
  });
  return found;
}

std::string rankDefaults(const std::vector<DefaultCandidate>& candidates,
                         const std::string& preferred) {
  const DefaultCandidate* best = nullptr;
  for (const DefaultCandidate& c : candidates) {
    if (!c.carrier) continue;
    // With `preferred` and another device both at metric 125, `preferred` wins in either order,
    // because the last clause lets it displace an equal best. A candidate at 100 without carrier
    // has already been skipped.
    if (best == nullptr || c.metric < best->metric ||
        (c.metric == best->metric && c.dev == preferred && best->dev != preferred)) {
      best = &c;
    }
  }
  return best == nullptr ? std::string() : best->dev;
}

std::string colonMAC(const std::string& mac) {
  std::string out;
  // An empty string stays empty, so a "not found" result passes through unchanged.
  for (size_t i = 0; i < mac.size(); i += 2) {
    if (!out.empty()) out += ':';
    out += mac.substr(i, 2);
  }
  return out;
}

// The temporary list lives until the end of this expression, long enough for a null test. Methods
// that read through the pointer keep their list in a local instead.
bool Inventory::Exists(const std::string& name) const { return byName(adapters(), name); }

bool Inventory::up(const std::string& name) const {
  const std::vector<Adapter> list = adapters();
  const Adapter* a = byName(list, name);
  return a != nullptr && a->up;
}

bool Inventory::Wireless(const std::string& name) const {
  const std::vector<Adapter> list = adapters();
  const Adapter* a = byName(list, name);
  return a != nullptr && a->if_type == kIfTypeWireless;
}

bool Inventory::Leased(const std::string& name) const {
  const std::vector<Adapter> list = adapters();
  const Adapter* a = byName(list, name);
  return a != nullptr && a->leased;
}

bool Inventory::IsBridge(const std::string& name) const {
  const std::vector<Adapter> list = adapters();
  const Adapter* a = byName(list, name);
  return a != nullptr && isBridge(*a);
}

std::string Inventory::master(const std::string& name) const {
  AdapterInventory::Snapshot now = platform_->AdaptersAndStack();
  return masterIn(now.adapters, now.stack, name);
}

MemberInfo Inventory::memberIn(const std::vector<Adapter>& list, const std::vector<StackRow>& rows,
                               const std::string& bridge) const {
  for (const Adapter& a : list) {
    // The TAP adapter can sit under the same bridge, so it is passed over to reach the physical
    // member. `bridge` must not be empty: masterIn answers "" for an adapter with nothing above
    // it, which would compare equal.
    if (!a.Real() || a.name == kTapName) continue;
    if (masterIn(list, rows, a.name) == bridge) {
      return MemberInfo{a.name, platform_->SpeedOf(a), a.up};
    }
  }
  return {};
}

MemberInfo Inventory::Member(const std::string& bridge) const {
  AdapterInventory::Snapshot now = platform_->AdaptersAndStack();
  return memberIn(now.adapters, now.stack, bridge);
}

uint64_t Inventory::Speed(const std::string& name) const {
  const std::vector<Adapter> list = adapters();
  const Adapter* a = byName(list, name);
  return a == nullptr ? 0 : platform_->SpeedOf(*a);
}

bool Inventory::TapInstalled() const {
  for (const Adapter& a : adapters()) {
    if (a.Real() && (a.name == kTapName || a.tap)) return true;
  }
  return false;
}

// True when `tap` has a master and its own state fits the member's: either the tap has carrier, or
// the bridge has a member and that one has no carrier either. A tap that is down while the member
// is up does not count, nor does one that is down in a bridge without a member.
bool Inventory::built(const std::string& tap) const {
  const AdapterInventory::Snapshot now = platform_->AdaptersAndStack();
  const std::vector<Adapter>& list = now.adapters;
  const std::vector<StackRow>& rows = now.stack;
  std::string bridge = masterIn(list, rows, tap);
  if (bridge.empty()) return false;
  const Adapter* a = byName(list, tap);
  if (a != nullptr && a->up) return true;
  MemberInfo member = memberIn(list, rows, bridge);
  return !member.name.empty() && !member.up;
}

// Names the first real adapter that has a working link but no IPv4 default route yet, or "" if
// there is none.
std::string Inventory::Settling() const {
  std::set<uint32_t> with_default;
  for (const Route4& r : platform_->Routes4()) {
    if (r.dst.bits == 0) with_default.insert(r.index);
  }
  const AdapterInventory::Snapshot now = platform_->AdaptersAndStack();
  for (const Adapter& a : now.adapters) {
    if (!a.Real() || with_default.contains(a.index)) continue;
    // The bridge is judged by its member's link instead of its own flags, and `continue` keeps it
    // from reaching the hardware test below.
    if (a.name == kBridgeName) {
      MemberInfo member = memberIn(now.adapters, now.stack, kBridgeName);
      if (!member.name.empty() && member.up) return a.name;
      continue;
    }
    if (a.up && a.ip_bound && isHardware(a)) return a.name;
  }
  return {};
}

// The order of the checks decides: a bridge, or an adapter already under a master, needs no swap.
// Only a free adapter is offered as `swap_in`, and only if kBridgeName exists as a bridge;
// otherwise the device is used directly.
AsMember Inventory::asMember(const std::string& name) const {
  if (name.empty() || IsBridge(name)) return {name, ""};
  std::string m = master(name);
  if (!m.empty()) return {m, ""};
  if (IsBridge(kBridgeName)) return {kBridgeName, name};
  return {name, ""};
}

// For the bridge, `bridged` is true even when it has no member; `device` is then "".
UplinkInfo Inventory::Uplink(const std::string& parent) const {
  if (parent != kBridgeName) return {parent, false};
  return {Member(kBridgeName).name, true};
}

std::optional<DefaultRouteRow> Inventory::bestDefault(uint32_t index) const {
  std::optional<DefaultRouteRow> best;
  for (const Route4& r : platform_->Routes4()) {
    // Index 0 means any interface. The strict comparison below keeps the earlier route on equal
    // metrics.
    if (r.dst.bits != 0 || (index != 0 && r.index != index)) continue;
    uint32_t metric = r.metric + platform_->InterfaceMetric(r.index);
    if (!best || metric < best->metric) best = DefaultRouteRow{r.index, r.next_hop, metric};
  }
  return best;
}

std::string Inventory::DefaultRoute(const std::string& /*preferred*/) const {
  const std::vector<Route4> routes = platform_->Routes4();
  const AdapterInventory::Snapshot now = platform_->AdaptersAndStack();
  const std::vector<Adapter>& list = now.adapters;
  std::vector<DefaultCandidate> candidates;
  for (const Route4& r : routes) {
    const Adapter* a = byIndex(list, r.index);
    if (a == nullptr || r.dst.bits != 0) continue;
    bool carrier = a->up;
    if (a->name == kBridgeName) {
      // The carrier comes from the member, so a bridge without one is offered as down and
      // rankDefaults drops it. Other devices that are not hardware are left out altogether.
      carrier = memberIn(list, now.stack, kBridgeName).up;
    } else if (!isHardware(*a)) {
      continue;
    }
    candidates.push_back(
        {a->name, uint64_t{r.metric} + platform_->InterfaceMetric(r.index), carrier});
  }
  return rankDefaults(candidates, kBridgeName);
}

std::string Inventory::defaultGateway(const std::string& name) const {
  const std::vector<Adapter> list = adapters();
  const Adapter* a = byName(list, name);
  return a == nullptr ? std::string() : gatewayOf(*a);
}

std::string Inventory::gatewayOf(const Adapter& adapter) const {
  std::optional<DefaultRouteRow> best = bestDefault(adapter.index);
  // A default route may have no next hop, being directly on the link; that gives "" just as having
  // no default route does.
  if (!best || best->hop.Unspecified()) return {};
  return best->hop.String();
}

std::string Inventory::neighbourMAC(const base::Context& ctx, const std::string& dev,
                                    const std::string& ip) const {
  const std::vector<Adapter> list = adapters();
  const Adapter* a = byName(list, dev);
  return a == nullptr ? std::string() : neighbourOf(ctx, *a, ip);
}

std::string Inventory::neighbourOf(const base::Context& ctx, const Adapter& dev,
                                   const std::string& ip) const {
  std::optional<IPv4> addr = ParseIPv4(ip);
  if (!addr) return {};
  return platform_->NeighbourMAC(ctx, dev, *addr);
}

std::vector<IPv4Prefix> Inventory::prefixes4(const std::string& name) const {
  const std::vector<Adapter> list = adapters();
  const Adapter* a = byName(list, name);
  return a == nullptr ? std::vector<IPv4Prefix>{} : platform_->Prefixes4(*a);
}

bool Inventory::hasRoute(const Route& route) const {
  std::optional<IPv4> dst = ParseIPv4(route.dst);
  if (!dst) return false;
  const std::vector<Adapter> list = adapters();
  const Adapter* a = byName(list, route.dev);
  if (a == nullptr) return false;
  for (const Route4& r : platform_->Routes4()) {
    // Only a /32 host route on the named device counts. Gateway and metric are not compared, and a
    // wider route that covers the address does not match.
    if (r.index == a->index && r.dst.bits == 32 && r.dst.addr == *dst) return true;
  }
  return false;
}

}  // namespace pelmor::nic
