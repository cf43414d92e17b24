/*
 * Brings the host's links, addresses and routes to what a Spec asks for, reading through the
 * inventory and changing through the link tool. Converge runs the ensure steps in order of
 * dependence, links before addresses before routes, and stops at the first failure; a later call
 * finds the finished steps in place and goes on from there. Converged tests for the same things
 * against one snapshot and changes nothing. Rebuild is for a new parent, which the ensure steps do
 * not notice on an existing macvtap link.
 */
#include "agent/nic/substrate.h"

#include <fmt/format.h>

#include <algorithm>

namespace pelmor::nic {

namespace {

// Whole names only: LOWER_UP does not count as UP.
bool hasFlag(const std::vector<std::string>& flags, std::string_view flag) {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// The spec's links that are named, in order: system, service, private.
std::vector<std::string> namedLinks(const Spec& spec) {
  std::vector<std::string> out;
  for (const std::string* name : {&spec.system_tap, &spec.service_tap, &spec.priv_tap}) {
    if (!name->empty()) out.push_back(*name);
  }
  return out;
}

// A link of the spec that lives in the hold namespace rather than beside the host's own.
bool heldKind(const Spec& spec, const std::string& name) {
  return spec.ipvtap && name != spec.priv_tap;
}

}  // namespace

base::Status Substrate::Converge(const base::Context& ctx, const Spec& spec) {
  if (spec.parent.empty() || spec.system_tap.empty()) {
    return base::Fail(base::Errorf("nic: incomplete spec ({})", spec.String()));
  }
  if (base::Status ok = substrateBuildable(spec); !ok) return ok;
  // The parent is raised only while a named link is missing. Once they all exist, a parent that is
  // down is left down.
  if (!built(ctx, spec)) {
    if (base::Status up = ensureUp(ctx, spec.parent); !up) return up;
  }
  if (spec.bridge) {
    if (base::Status s = ensureTap(ctx, spec.system_tap); !s) return s;
    if (base::Status s = ensureMaster(ctx, spec.system_tap, spec.parent); !s) return s;
  } else {
    HeldLinks held;
    if (spec.ipvtap) {
      if (base::Status s = ensureHoldNS(ctx); !s) return s;
      held = holdLinks(ctx);
    }
    for (const std::string* link : {&spec.system_tap, &spec.service_tap}) {
      if (link->empty()) continue;
      base::Status s = spec.ipvtap ? ensureIpvtap(ctx, *link, spec.parent, held)
                                   : ensureMacvtap(ctx, *link, spec.parent);
      if (!s) return s;
    }
    if (!spec.priv_tap.empty()) {
      if (base::Status s = ensureTap(ctx, spec.priv_tap); !s) return s;
    }
  }
  // Addresses may belong to a link made just above, such as the private TAP, so they cannot come
  // earlier.
  for (const Addr& addr : spec.addrs) {
    if (base::Status s = ensureAddr(ctx, addr); !s) return s;
  }
  // Routes come last because one may name an address from the loop above as its source, and Linux
  // accepts a source only once the host holds it.
  for (const Route& route : spec.routes) {
    if (route.dst.empty() || inventory_->hasRoute(route)) continue;
    if (base::Status added = tool_->AddRoute(ctx, route); !added) {
      return base::Fail(base::Wrapf(added.error(), "nic: route to {} on {}", route.dst, route.dev));
    }
  }
  return {};
}

bool Substrate::Converged(const Spec& spec) {
  // One read of each table serves every test: the observe loop asks this every few seconds.
  AdapterInventory& platform = inventory_->platform();
  const AdapterInventory::Snapshot now = platform.AdaptersAndStack();
  if (spec.parent.empty() || byName(now.adapters, spec.parent) == nullptr) return false;
  HeldLinks held;
  if (spec.ipvtap) {
    // Converged takes no context, so reading the hold gets a limit of its own.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    held = holdLinks(ctx);
    cancel();
  }
  for (const std::string& name : namedLinks(spec)) {
    if (heldKind(spec, name)) {
      auto it = held.find(name);
      // Stricter than built, which is content with the name: a held link without ALLMULTI is not
      // in place.
      if (it == held.end() || !hasFlag(it->second, "ALLMULTI")) return false;
    } else if (byName(now.adapters, name) == nullptr) {
      return false;
    }
  }
  if (spec.bridge && !spec.system_tap.empty() &&
      masterIn(now.adapters, now.stack, spec.system_tap) != spec.parent) {
    return false;
  }
  for (const Addr& addr : spec.addrs) {
    if (addr.cidr.empty()) continue;
    const Adapter* dev = byName(now.adapters, addr.dev);
    if (dev == nullptr) return false;
    const std::vector<IPv4Prefix> held4 = platform.Prefixes4(*dev);
    if (std::none_of(held4.begin(), held4.end(),
                     [&](const IPv4Prefix& p) { return p.String() == addr.cidr; })) {
      return false;
    }
  }
  std::optional<std::vector<Route4>> table;
  for (const Route& route : spec.routes) {
    if (route.dst.empty()) continue;
    const Adapter* dev = byName(now.adapters, route.dev);
    std::optional<IPv4> dst = ParseIPv4(route.dst);
    if (dev == nullptr || !dst) return false;
    if (!table) table = platform.Routes4();
    if (std::none_of(table->begin(), table->end(), [&](const Route4& r) {
          return r.index == dev->index && r.dst.bits == 32 && r.dst.addr == *dst;
        })) {
      return false;
    }
  }
  return true;
}

base::Status Substrate::Rebuild(const base::Context& ctx, const Spec& spec) {
  // A bridge has no children tied to a parent; ensureMaster moves the TAP when its master differs.
  if (spec.bridge) return Converge(ctx, spec);
  // Read even for a spec without ipvtap, so that links left in the hold by the wireless layout go
  // too.
  const HeldLinks held = holdLinks(ctx);
  // The private link is a plain TAP without a parent, so it stays.
  for (const std::string* link : {&spec.system_tap, &spec.service_tap}) {
    if (link->empty()) continue;
    if (inventory_->Exists(*link)) {
      if (base::Status gone = tool_->DeleteLink(ctx, *link); !gone) {
        return base::Fail(base::Errorf("nic: removing {} before re-parenting: {}", *link,
                                       gone.error().message()));
      }
    }
    // A name may exist beside the host's links, in the hold, or in both, so both places are
    // cleared before Converge makes it anew.
    if (base::Status gone = delHeld(ctx, *link, held); !gone) return gone;
  }
  return Converge(ctx, spec);
}

bool Substrate::built(const base::Context& ctx, const Spec& spec) {
  const HeldLinks held = spec.ipvtap ? holdLinks(ctx) : HeldLinks{};
  for (const std::string& name : namedLinks(spec)) {
    if (heldKind(spec, name) ? !held.contains(name) : !inventory_->Exists(name)) return false;
  }
  return true;
}

base::Status Substrate::ensureUp(const base::Context& ctx, const std::string& dev) {
  if (inventory_->up(dev)) return {};
  if (base::Status s = tool_->LinkUp(ctx, dev); !s) {
    return base::Fail(base::Wrapf(s.error(), "nic: {} up", dev));
  }
  return {};
}

base::Status Substrate::ensureTap(const base::Context& ctx, const std::string& dev) {
  if (inventory_->Exists(dev)) return {};
  if (base::Status s = tool_->CreateTap(ctx, dev); !s) {
    return base::Fail(base::Wrapf(s.error(), "nic: tap {}", dev));
  }
  return {};
}

base::Status Substrate::ensureMaster(const base::Context& ctx, const std::string& dev,
                                     const std::string& bridge) {
  if (inventory_->master(dev) == bridge) return {};
  if (base::Status s = tool_->JoinBridge(ctx, dev, bridge); !s) {
    return base::Fail(base::Wrapf(s.error(), "nic: {} -> {}", dev, bridge));
  }
  return {};
}

base::Status Substrate::ensureMacvtap(const base::Context& ctx, const std::string& dev,
                                      const std::string& parent) {
  // Only the name is looked at: a link on another parent passes, and moving it takes Rebuild.
  if (inventory_->Exists(dev)) return {};
  if (base::Status s = tool_->CreateMacvtap(ctx, dev, parent); !s) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("nic: macvtap {} on {}: {}", dev, parent, s.error().message()), {s.error()}));
  }
  return {};
}

base::Status Substrate::ensureAddr(const base::Context& ctx, const Addr& addr) {
  // An entry without a cidr or device is skipped as a success.
  if (addr.cidr.empty() || addr.dev.empty() || hasAddr(addr.dev, addr.cidr)) return {};
  if (base::Status s = tool_->AddAddr(ctx, addr); !s) {
    return base::Fail(base::Wrapf(s.error(), "nic: {} on {}", addr.cidr, addr.dev));
  }
  return {};
}

bool Substrate::hasAddr(const std::string& dev, const std::string& cidr) const {
  for (const IPv4Prefix& p : inventory_->prefixes4(dev)) {
    if (p.String() == cidr) return true;
  }
  return false;
}

}  // namespace pelmor::nic
