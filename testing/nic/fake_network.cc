/*
 * Simulates a machine's network adapters, bridges, routes and driver settings in memory. Tests
 * arrange the state through the setters, and the code under test reads copies of it and changes it
 * through the operations. An operation that is recorded first goes through change(), which notes a
 * text line and may return a planned failure; only after that does it touch the state. Bridge
 * membership lives in rows_ as pairs of adapter indices, with the bridge as the higher one.
 * Helpers ending in Locked expect the caller to hold mutex_.
 */
#include "testing/nic/fake_network.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"

namespace pelmor::testing {

using nic::Adapter;

nic::Adapter& FakeNetwork::Add(Adapter adapter, bool hardware, uint64_t speed) {
  std::lock_guard lock(mutex_);
  // Index 0 asks for the next free number. The counter stays above the indices given: at 5, adding
  // index 9 moves it to 10, while adding index 3 leaves it at 5.
  if (adapter.index == 0) adapter.index = next_index_;
  next_index_ = std::max(next_index_, adapter.index + 1);
  if (hardware) hardware_.insert(adapter.index);
  speeds_[adapter.index] = speed;
  adapters_.push_back(std::move(adapter));
  return adapters_.back();
}

// Adds a bridge with no members. The GUID is built from the index, so index 7 gives {bridge-7} and
// two bridges of the same name still differ. The caller holds mutex_.
nic::Adapter& FakeNetwork::newBridgeLocked(const std::string& name) {
  Adapter bridge{.index = next_index_,
                 .name = name,
                 .if_type = nic::kIfTypeEthernet,
                 .up = true,
                 .ip_bound = true,
                 .desc = "Microsoft Network Adapter Multiplexor Driver",
                 .guid = fmt::format("{{bridge-{}}}", next_index_),
                 .mac = "02004c4f4f50"};
  ++next_index_;
  bridges_.insert(bridge.index);
  adapters_.push_back(bridge);
  return adapters_.back();
}

nic::Adapter& FakeNetwork::AddBridge(const std::string& name,
                                     const std::vector<std::string>& members) {
  std::lock_guard lock(mutex_);
  // The index is kept instead of the reference, as it identifies the bridge wherever the element
  // lies.
  uint32_t index = newBridgeLocked(name).index;
  for (const std::string& m : members) {
    // Unknown member names are passed over. The bridge itself is looked up by name, so that name
    // must not already belong to an earlier adapter.
    Adapter* member = findLocked(m);
    if (member != nullptr) joinLocked(*findLocked(name), *member);
  }
  for (Adapter& a : adapters_) {
    if (a.index == index) return a;
  }
  return adapters_.back();
}

void FakeNetwork::Remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  Adapter* a = findLocked(name);
  if (a == nullptr) return;
  // Copied out because the pointer is no longer valid once the adapter is erased.
  uint32_t index = a->index;
  // Rows go in both directions, whether the adapter was a bridge or a member. Members of a removed
  // bridge keep their ip_bound value here; DestroyBridge is the one that turns it on again.
  std::erase_if(rows_,
                [&](const nic::StackRow& r) { return r.higher == index || r.lower == index; });
  std::erase_if(adapters_, [&](const Adapter& x) { return x.index == index; });
}

nic::Adapter* FakeNetwork::Find(const std::string& name) {
  std::lock_guard lock(mutex_);
  return findLocked(name);
}

// The first adapter added under a name wins when names repeat. The caller holds mutex_.
nic::Adapter* FakeNetwork::findLocked(const std::string& name) {
  for (Adapter& a : adapters_) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

nic::Adapter* FakeNetwork::findGUIDLocked(const std::string& guid) {
  for (Adapter& a : adapters_) {
    if (a.guid == guid) return &a;
  }
  return nullptr;
}

// A bridged member gives up its own IP binding, as the bridge carries it. This only adds a row, so
// moving a member from another bridge needs leaveLocked first, as in JoinBridge.
void FakeNetwork::joinLocked(Adapter& bridge, Adapter& member) {
  member.ip_bound = false;
  rows_.push_back({bridge.index, member.index});
}

// Drops the rows in which the adapter is the lower side, whichever bridge they name, and gives it
// back its IP binding.
void FakeNetwork::leaveLocked(Adapter& member) {
  std::erase_if(rows_, [&](const nic::StackRow& r) { return r.lower == member.index; });
  member.ip_bound = true;
}

void FakeNetwork::AddRoute4(const std::string& dev, const std::string& dst, const std::string& hop,
                            uint32_t metric) {
  std::lock_guard lock(mutex_);
  Adapter* a = findLocked(dev);
  // An unknown device gives a route with interface index 0. Both dst and hop must be valid text,
  // since the parsed values are used without a check.
  routes_.push_back(
      {a == nullptr ? 0 : a->index, *nic::ParseIPv4Prefix(dst), *nic::ParseIPv4(hop), metric});
}

void FakeNetwork::SetInterfaceMetric(const std::string& dev, uint32_t metric) {
  std::lock_guard lock(mutex_);
  if (Adapter* a = findLocked(dev)) metrics_[a->index] = metric;
}

// Replaces the whole list. It is keyed by name, so the adapter need not exist yet.
void FakeNetwork::SetPrefixes(const std::string& dev, const std::vector<std::string>& cidrs) {
  std::lock_guard lock(mutex_);
  std::vector<nic::IPv4Prefix>& list = prefixes_[dev];
  list.clear();
  for (const std::string& c : cidrs) list.push_back(*nic::ParseIPv4Prefix(c));
}

void FakeNetwork::SetNeighbour(const std::string& ip, const std::string& mac) {
  std::lock_guard lock(mutex_);
  neighbours_[ip] = mac;
}

void FakeNetwork::SetSettings(const std::string& name,
                              std::map<std::string, std::string> settings) {
  std::lock_guard lock(mutex_);
  // Stored under the GUID, so the settings follow the adapter through a Rename. An unknown name
  // changes nothing.
  if (Adapter* a = findLocked(name)) settings_[a->guid] = std::move(settings);
}

std::map<std::string, std::string> FakeNetwork::Settings(const std::string& name) {
  std::lock_guard lock(mutex_);
  Adapter* a = findLocked(name);
  return a == nullptr ? std::map<std::string, std::string>{} : settings_[a->guid];
}

void FakeNetwork::SetOrdinary(std::vector<Adapter> adapters) {
  std::lock_guard lock(mutex_);
  // Once set, this list is what OrdinaryAdapters() returns, even when it is empty; until then the
  // list is worked out from adapters_.
  ordinary_ = std::move(adapters);
}

void FakeNetwork::FailOn(std::string prefix, base::Error error) {
  std::lock_guard lock(mutex_);
  // The prefix is matched against the lines that change() records, so "LinkUp" fails the next
  // LinkUp of any device and "LinkUp eth0" narrows it to names that begin so.
  failures_.emplace_back(std::move(prefix), std::move(error));
}

std::vector<std::string> FakeNetwork::Changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

void FakeNetwork::NotifyLinkChange() { link_changes_->Post({}); }

// The line is recorded even when the call is made to fail, so Changes() shows attempts and not
// just successes. Each planned failure is used once, the earliest match first: two entries for
// "AddRoute" fail two such calls and let the third through.
base::Status FakeNetwork::change(const std::string& line) {
  std::lock_guard lock(mutex_);
  changes_.push_back(line);
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (line.starts_with(it->first)) {
      // Copied before the erase, which destroys the stored error.
      base::Error error = it->second;
      failures_.erase(it);
      return base::Fail(error);
    }
  }
  return {};
}

std::vector<Adapter> FakeNetwork::Adapters() {
  std::lock_guard lock(mutex_);
  return adapters_;
}

std::vector<Adapter> FakeNetwork::OrdinaryAdapters() {
  std::lock_guard lock(mutex_);
  if (ordinary_) return *ordinary_;
  std::vector<Adapter> out;
  for (const Adapter& a : adapters_) {
    if (a.Real()) out.push_back(a);
  }
  return out;
}

std::vector<nic::StackRow> FakeNetwork::Stack() {
  std::lock_guard lock(mutex_);
  return rows_;
}

bool FakeNetwork::IsBridgeDevice(const Adapter& adapter) {
  std::lock_guard lock(mutex_);
  return bridges_.contains(adapter.index);
}

bool FakeNetwork::IsHardware(const Adapter& adapter) {
  std::lock_guard lock(mutex_);
  return hardware_.contains(adapter.index);
}

uint64_t FakeNetwork::SpeedOf(const Adapter& adapter) {
  std::lock_guard lock(mutex_);
  // An adapter with no recorded speed, such as a bridge, reads as 0.
  return speeds_[adapter.index];
}

std::vector<nic::IPv4Prefix> FakeNetwork::Prefixes4(const Adapter& adapter) {
  std::lock_guard lock(mutex_);
  return prefixes_[adapter.name];
}

std::vector<nic::Route4> FakeNetwork::Routes4() {
  std::lock_guard lock(mutex_);
  return routes_;
}

uint32_t FakeNetwork::InterfaceMetric(uint32_t index) {
  std::lock_guard lock(mutex_);
  return metrics_[index];
}

std::string FakeNetwork::NeighbourMAC(const base::Context&, const Adapter&, const nic::IPv4& ip) {
  std::lock_guard lock(mutex_);
  // The key is the address as String() prints it, so SetNeighbour must be given that same form.
  // The adapter plays no part in the lookup.
  auto it = neighbours_.find(ip.String());
  return it == neighbours_.end() ? std::string() : it->second;
}

base::Result<std::shared_ptr<nic::LinkChangeQueue>> FakeNetwork::LinkChanges() {
  if (link_changes_error) return base::Fail(*link_changes_error);
  // Callers share one queue, the one NotifyLinkChange posts to.
  return link_changes_;
}

base::Status FakeNetwork::LinkUp(const base::Context&, const std::string& dev) {
  // change() takes mutex_ and releases it again, so it is called before this method locks. The
  // operations below keep the same order.
  if (base::Status s = change("LinkUp " + dev); !s) return s;
  std::lock_guard lock(mutex_);
  // An unknown device still counts as success here.
  if (Adapter* a = findLocked(dev)) a->up = true;
  return {};
}

base::Status FakeNetwork::AddAddr(const base::Context&, const nic::Addr& addr) {
  if (base::Status s = change(fmt::format("AddAddr {} {}", addr.cidr, addr.dev)); !s) return s;
  // Parsed after recording, so a malformed address shows up in Changes() although the call fails.
  std::optional<nic::IPv4Prefix> p = nic::ParseIPv4Prefix(addr.cidr);
  if (!p) return base::Fail(base::Error(nic::PrefixError(addr.cidr)));
  std::lock_guard lock(mutex_);
  prefixes_[addr.dev].push_back(*p);
  return {};
}

base::Status FakeNetwork::AddRoute(const base::Context&, const nic::Route& route) {
  if (base::Status s = change(fmt::format("AddRoute {} {} {}", route.dst, route.dev, route.src));
      !s)
    return s;
  std::lock_guard lock(mutex_);
  Adapter* a = findLocked(route.dev);
  std::optional<nic::IPv4> dst = nic::ParseIPv4(route.dst);
  if (a == nullptr || !dst) return base::Fail(base::Error("no such device or address"));
  routes_.push_back({a->index, {*dst, 32}, {}, 0});
  return {};
}

base::Status FakeNetwork::CreateTap(const base::Context&, const std::string& dev) {
  if (base::Status s = change("CreateTap " + dev); !s) return s;
  // Add takes the lock itself and assigns the index, since none is given here.
  Add({.name = dev, .up = true, .tap = true}, false);
  return {};
}

base::Status FakeNetwork::JoinBridge(const base::Context&, const std::string& dev,
                                     const std::string& bridge) {
  if (base::Status s = change(fmt::format("JoinBridge {} {}", dev, bridge)); !s) return s;
  std::lock_guard lock(mutex_);
  Adapter* b = findLocked(bridge);
  Adapter* a = findLocked(dev);
  if (a == nullptr || b == nullptr) return base::Fail(base::Error("no such adapter"));
  // Leaving first keeps the device in one bridge at a time. The order matters for ip_bound too:
  // leaving sets it and joining clears it, so it ends false. A bridge emptied this way stays,
  // unlike in removeFromBridge.
  leaveLocked(*a);
  joinLocked(*b, *a);
  return {};
}

base::Status FakeNetwork::CreateMacvtap(const base::Context&, const std::string& dev,
                                        const std::string& parent) {
  if (base::Status s = change(fmt::format("CreateMacvtap {} {}", dev, parent)); !s) return s;
  // The parent is only recorded; the new adapter carries no link to it and is not marked as a tap.
  Add({.name = dev, .up = true}, false);
  return {};
}

base::Status FakeNetwork::CreateIpvtap(const base::Context&, const std::string& dev,
                                       const std::string& parent, const std::string& ns) {
  // Recorded only: no adapter appears in this network's list, so tests check the line in
  // Changes().
  return change(fmt::format("CreateIpvtap {} {} {}", dev, parent, ns));
}

base::Status FakeNetwork::DeleteLink(const base::Context&, const std::string& dev) {
  if (base::Status s = change("DeleteLink " + dev); !s) return s;
  // A device that does not exist is deleted with success.
  Remove(dev);
  return {};
}

base::Result<std::string> FakeNetwork::Ip(const base::Context&, std::vector<std::string> args) {
  std::string joined = base::Join(args, " ");
  if (base::Status s = change("Ip " + joined); !s) return base::Fail(s.error());
  std::lock_guard lock(mutex_);
  // Outputs are looked up by the arguments joined with spaces, so {"link", "show"} finds the entry
  // "link show". A command without an entry succeeds with empty text.
  auto it = ip_outputs.find(joined);
  return it == ip_outputs.end() ? std::string() : it->second;
}

bool FakeNetwork::NamespaceExists(const std::string& ns) {
  std::lock_guard lock(mutex_);
  return namespaces.contains(ns);
}

base::Status FakeNetwork::SubstrateBuildable(const std::string& parent, bool bridge) {
  // A bridge parent passes in either mode; other parents are refused only while bridge_only is
  // set.
  if (bridge || !bridge_only) return {};
  return base::Fail(base::Errorf("{} is not a bridge", parent));
}

base::Status FakeNetwork::CreateBridge(const base::Context&, const std::string& member_guid,
                                       const std::string& tap_guid) {
  if (base::Status s = change(fmt::format("CreateBridge {} {}", member_guid, tap_guid)); !s) {
    return s;
  }
  std::lock_guard lock(mutex_);
  Adapter* member = findGUIDLocked(member_guid);
  Adapter* tap = findGUIDLocked(tap_guid);
  if (member == nullptr || tap == nullptr) return base::Fail(base::Error("no such adapter"));
  // Both indices are taken before the new bridge is appended, as growing adapters_ could move the
  // elements these pointers refer to.
  uint32_t m = member->index, t = tap->index;
  Adapter& bridge = newBridgeLocked("Network Bridge");
  uint32_t b = bridge.index;
  // With member 3, tap 4 and bridge 5 this adds the rows {5,3} and {5,4} and takes the IP binding
  // from both adapters.
  for (uint32_t lower : {m, t}) {
    for (Adapter& a : adapters_) {
      if (a.index == lower) a.ip_bound = false;
    }
    rows_.push_back({b, lower});
  }
  return {};
}

base::Status FakeNetwork::AddToBridge(const base::Context&, const std::string& name,
                                      const std::string& bridge_guid) {
  if (base::Status s = change(fmt::format("AddToBridge {} {}", name, bridge_guid)); !s) return s;
  std::lock_guard lock(mutex_);
  Adapter* a = findLocked(name);
  Adapter* bridge = findGUIDLocked(bridge_guid);
  if (a == nullptr || bridge == nullptr) return base::Fail(base::Error("no such adapter"));
  joinLocked(*bridge, *a);
  return {};
}

base::Status FakeNetwork::RemoveFromBridge(const base::Context&, const std::string& name,
                                           const std::string& bridge_guid) {
  if (base::Status s = change(fmt::format("RemoveFromBridge {} {}", name, bridge_guid)); !s) {
    return s;
  }
  // The bridge's GUID is only recorded; the bridge actually left is the one the member's row
  // names.
  return removeFromBridge(name);
}

base::Status FakeNetwork::removeFromBridge(const std::string& name) {
  std::lock_guard lock(mutex_);
  Adapter* a = findLocked(name);
  if (a == nullptr) return base::Fail(base::Error("no such adapter"));
  uint32_t bridge = 0;
  // The bridge must be noted before leaveLocked erases the row that names it. 0 means the adapter
  // was in none.
  for (const nic::StackRow& r : rows_) {
    if (r.lower == a->index) bridge = r.higher;
  }
  leaveLocked(*a);
  // Windows drops a bridge whose last member left.
  if (bridge != 0 && std::none_of(rows_.begin(), rows_.end(),
                                  [&](const nic::StackRow& r) { return r.higher == bridge; })) {
    // With rows {5,3} and {5,4}, removing 3 leaves bridge 5 in place, and removing 4 afterwards
    // takes it away.
    std::erase_if(adapters_, [&](const Adapter& x) { return x.index == bridge; });
  }
  return {};
}

base::Status FakeNetwork::DestroyBridge(const base::Context&, const std::string& bridge_guid) {
  if (base::Status s = change("DestroyBridge " + bridge_guid); !s) return s;
  std::lock_guard lock(mutex_);
  Adapter* bridge = findGUIDLocked(bridge_guid);
  if (bridge == nullptr) return base::Fail(base::Error("no such bridge"));
  uint32_t index = bridge->index;
  // Members are found through the rows, so their IP binding is given back before the rows are
  // erased.
  for (Adapter& a : adapters_) {
    if (std::any_of(rows_.begin(), rows_.end(), [&](const nic::StackRow& r) {
          return r.higher == index && r.lower == a.index;
        })) {
      a.ip_bound = true;
    }
  }
  std::erase_if(rows_, [&](const nic::StackRow& r) { return r.higher == index; });
  std::erase_if(adapters_, [&](const Adapter& x) { return x.index == index; });
  return {};
}

bool FakeNetwork::Lacks(std::string_view word) {
  std::lock_guard lock(mutex_);
  return lacks.contains(std::string(word));
}

base::Status FakeNetwork::InvokeVerb(const std::string& verb,
                                     const std::vector<std::string>& names) {
  // The hook runs before the lock is taken and before the verb is recorded, so it can change this
  // network, or plan a failure that hits this very call.
  if (verb_hook) verb_hook(verb);
  if (base::Status s = change(fmt::format("InvokeVerb {} {}", verb, base::Join(names, " + ")));
      !s) {
    return s;
  }
  std::lock_guard lock(mutex_);
  if (verb == "createbridge") {
    std::vector<uint32_t> members;
    for (const std::string& n : names) {
      // Names that match no adapter are left out, and the bridge is made from the rest.
      if (Adapter* a = findLocked(n)) members.push_back(a->index);
    }
    uint32_t b = newBridgeLocked("Network Bridge").index;
    for (uint32_t m : members) {
      for (Adapter& a : adapters_) {
        if (a.index == m) a.ip_bound = false;
      }
      rows_.push_back({b, m});
    }
    return {};
  }
  if (verb == "addtobridge" && names.size() == 1) {
    Adapter* a = findLocked(names[0]);
    for (Adapter& b : adapters_) {
      // The target is the first bridge that bears the name nic::kBridgeName. A missing adapter and
      // a missing bridge end in the same error below.
      if (a != nullptr && bridges_.contains(b.index) && b.name == nic::kBridgeName) {
        joinLocked(b, *a);
        return {};
      }
    }
    return base::Fail(base::Error("no bridge to add to"));
  }
  if (verb == "removefrombridge" && names.size() == 1) {
    return removeFromBridge(names[0]);
  }
  // Reached by an unknown verb, and also by a known one given the wrong number of names, such as
  // "addtobridge" with two.
  return base::Fail(
      base::Errorf("Windows offers no \"{}\" for {}", verb, base::Join(names, " + ")));
}

base::Result<std::string> FakeNetwork::ReadSetting(const base::Context&, const std::string& name,
                                                   const std::string& keyword) {
  if (base::Status s = change(fmt::format("ReadSetting {} {}", name, keyword)); !s) {
    return base::Fail(s.error());
  }
  std::lock_guard lock(mutex_);
  Adapter* a = findLocked(name);
  // A missing adapter is an error, while a keyword the adapter does not have reads as empty text,
  // so callers can tell the two apart.
  if (a == nullptr)
    return base::Fail(
        base::Errorf("No MSFT_NetAdapter objects found with property 'Name' equal to '{}'", name));
  auto& s = settings_[a->guid];
  auto it = s.find(keyword);
  return it == s.end() ? std::string() : it->second;
}

base::Status FakeNetwork::SettingOff(const base::Context& ctx, const std::string& name,
                                     const std::string& keyword) {
  if (base::Status s = change(fmt::format("SettingOff {} {}", name, keyword)); !s) return s;
  std::lock_guard lock(mutex_);
  // Off is stored as the text "0", which ReadSetting then returns. The keyword is added if the
  // adapter did not have it.
  if (Adapter* a = findLocked(name)) settings_[a->guid][keyword] = "0";
  (void)ctx;
  return {};
}

base::Status FakeNetwork::SetSetting(const base::Context&, const std::string& name,
                                     const std::string& keyword, const std::string& value) {
  if (base::Status s = change(fmt::format("SetSetting {} {} {}", name, keyword, value)); !s) {
    return s;
  }
  std::lock_guard lock(mutex_);
  if (Adapter* a = findLocked(name)) settings_[a->guid][keyword] = value;
  return {};
}

base::Status FakeNetwork::Rename(const base::Context&, const std::string& name,
                                 const std::string& new_name) {
  if (base::Status s = change(fmt::format("Rename {} -> {}", name, new_name)); !s) return s;
  std::lock_guard lock(mutex_);
  // Rows, routes and settings refer to the index or the GUID and so still fit after the rename.
  // Prefixes are kept by name and stay under the old one.
  if (Adapter* a = findLocked(name)) a->name = new_name;
  return {};
}

base::Status FakeNetwork::PinMAC(const base::Context&, const std::string& name,
                                 const std::string& mac) {
  if (base::Status s = change(fmt::format("PinMAC {} {}", name, mac)); !s) return s;
  std::lock_guard lock(mutex_);
  if (Adapter* a = findLocked(name)) a->mac = mac;
  return {};
}

base::Status FakeNetwork::RemoveDevice(const base::Context&, const std::string& name) {
  if (base::Status s = change("RemoveDevice " + name); !s) return s;
  // Has the same effect as DeleteLink and differs only in the line recorded, which is how a test
  // tells which one was called.
  Remove(name);
  return {};
}

}  // namespace pelmor::testing
