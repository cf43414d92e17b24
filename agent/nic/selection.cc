/*
 * Picks the device for the guest's network and explains a failed pick. Select lists the
 * candidates, takes the named device or else the one with the default route, and maps it through
 * asMember onto a bridge where that applies. Errors keep one of the sentinels, which Fix uses to
 * choose its advice.
 */
#include "agent/nic/selection.h"

#include "base/strings.h"

namespace pelmor::nic {

std::vector<std::string> Candidates(const Inventory& inventory) {
  std::vector<std::string> names;
  for (const Adapter& a : inventory.platform().OrdinaryAdapters()) {
    if (a.if_type != kIfTypeLoopback) names.push_back(a.name);
  }
  return names;
}

Selection Select(const Inventory& inventory, const std::string& named,
                 const std::string& preferred) {
  Selection s;
  // Filled before any early return, because the advice lists these names and an empty list decides
  // between the two errors below.
  s.candidates = Candidates(inventory);
  if (!named.empty()) {
    s.dev = named;
    s.override = true;
    if (!inventory.Exists(named)) {
      // The name stays in dev for Fix to quote, and wrapping keeps the sentinel visible to Is. The
      // message reads "no such device: eth9".
      s.err = base::Error::Wrapping(fmt::format("{}: {}", kErrNoSuchDevice.text, named),
                                    {kErrNoSuchDevice});
      return s;
    }
  } else {
    s.dev = inventory.DefaultRoute(preferred);
    if (s.dev.empty()) {
      s.err =
          s.candidates.empty() ? base::Error(kErrNoInterfaces) : base::Error(kErrNoDefaultRoute);
      return s;
    }
  }
  // Mapping comes before the two flags, which describe the final device: a named Ethernet inside
  // "Network Bridge" yields that bridge, with bridge set.
  AsMember mapped = inventory.asMember(s.dev);
  s.dev = mapped.device;
  s.swap_in = mapped.swap_in;
  s.wireless = inventory.Wireless(s.dev);
  s.bridge = inventory.IsBridge(s.dev);
  return s;
}

Selection Choose(const base::Context& /*ctx*/, const Inventory& inventory, const std::string& named,
                 const std::string& preferred) {
  return Select(inventory, named, preferred);
}

std::string Selection::Fix() const {
  if (!err) return {};
  if (err->Is(kErrNoInterfaces)) {
    return "connect this machine to your network (wired ethernet recommended); it has no network "
           "device but loopback";
  }
  std::string advice;
  if (err->Is(kErrNoDefaultRoute)) {
    advice =
        "this machine has no default route, so there is no way to tell which device is on "
        "your home network";
  } else if (err->Is(kErrNoSuchDevice)) {
    advice = fmt::format("PELMOR_NIC names {}, which this machine does not have", dev);
  }
  advice += ". Name the device yourself with PELMOR_NIC";
  if (!candidates.empty()) advice += " -- this machine has: " + base::Join(candidates, ", ");
  return advice;
}

bool Up(const Inventory& inventory, const std::string& name) {
  // Existence is checked first, so the inventory is not asked about an absent name.
  return inventory.Exists(name) && inventory.up(name);
}

bool Built(const Inventory& inventory, const std::string& tap) {
  return inventory.Exists(tap) && inventory.built(tap);
}

}  // namespace pelmor::nic
