// The hold namespace of the wireless layout: its links and the /32 addresses they hold.
#include <fmt/format.h>

#include <algorithm>

#include "agent/nic/substrate.h"
#include "base/parse_int.h"
#include "base/strings.h"

namespace pelmor::nic {

namespace internal {

namespace {

// "x@if2:" gives "x" and "if2"; "lo:" gives "lo" and "".
std::pair<std::string, std::string> nameField(const std::string& field) {
  std::string name = field;
  // The colon closes the whole field, so it must go before the split or it would end up in the
  // part after the '@'.
  if (name.ends_with(':')) name.pop_back();
  size_t at = name.find('@');
  if (at == std::string::npos) return {name, {}};
  return {name.substr(0, at), name.substr(at + 1)};
}

// "<UP,LOWER_UP>" gives "UP" and "LOWER_UP".
std::vector<std::string> flagsField(const std::string& field) {
  std::string_view text = field;
  if (text.starts_with('<')) text.remove_prefix(1);
  if (text.ends_with('>')) text.remove_suffix(1);
  return base::Split(text, ",");
}

}  // namespace

HeldLinks parseLinks(const std::string& listing) {
  HeldLinks out;
  for (const std::string& line : base::SplitLines(listing)) {
    std::vector<std::string> f = base::Fields(line);
    // In one-line form the fields are the index, the name and the flags, as in "2: x@if2: <UP>".
    // Shorter lines are skipped.
    if (f.size() < 3) continue;
    out[nameField(f[1]).first] = flagsField(f[2]);
  }
  return out;
}

// Reads the flags and the parent's index of one link. A link that is not listed gives no flags and
// index 0.
heldLine parseHeld(const std::string& listing, const std::string& link) {
  for (const std::string& line : base::SplitLines(listing)) {
    std::vector<std::string> f = base::Fields(line);
    if (f.size() < 3) continue;
    auto [name, after] = nameField(f[1]);
    if (name != link) continue;
    heldLine out{flagsField(f[2]), 0};
    if (after.starts_with("if")) {
      std::optional<int64_t> n = base::ParseInt64(after.substr(2));
      // "x@if2" gives 2. Index 0 stands for no known parent, so zero, negative and unreadable
      // numbers leave it at that.
      if (n && *n > 0) out.parent_index = static_cast<uint32_t>(*n);
    }
    return out;
  }
  return {};
}

std::map<std::string, std::vector<std::string>> parseInet(const std::string& listing) {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& line : base::SplitLines(listing)) {
    std::vector<std::string> f = base::Fields(line);
    for (size_t i = 0; i + 1 < f.size(); ++i) {
      if (f[i] == "inet" && f.size() > 1) out[nameField(f[1]).first].push_back(f[i + 1]);
    }
  }
  return out;
}

}  // namespace internal

base::Status Substrate::ensureHoldNS(const base::Context& ctx) {
  // An existing namespace is left as it is, so this can be called again before each use.
  if (tool_->NamespaceExists(hold_ns_)) return {};
  if (base::Result<std::string> made = tool_->Ip(ctx, {"netns", "add", hold_ns_}); !made) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("nic: netns {}: {}", hold_ns_, made.error().message()), {made.error()}));
  }
  return {};
}

HeldLinks Substrate::holdLinks(const base::Context& ctx) {
  if (!tool_->NamespaceExists(hold_ns_)) return {};
  base::Result<std::string> listing = tool_->Ip(ctx, {"-n", hold_ns_, "-o", "link", "show"});
  // A failed listing looks the same to the caller as a namespace without links.
  return listing ? internal::parseLinks(*listing) : HeldLinks{};
}

// Makes sure the link is in the hold namespace with allmulticast on. held is the caller's earlier
// listing, as holdLinks() returns it, and decides whether the link is created or only checked; it
// is not read again here.
base::Status Substrate::ensureIpvtap(const base::Context& ctx, const std::string& link,
                                     const std::string& parent, const HeldLinks& held) {
  auto failed = [](const base::Error& e, std::string text) {
    return base::Fail(base::Error::Wrapping(std::move(text) + ": " + e.message(), {e}));
  };
  auto it = held.find(link);
  const bool was_held = it != held.end();
  if (!was_held) {
    // The link is not in the hold namespace, but one of that name may exist where the inventory
    // looks, and it is deleted before the new one is made.
    if (inventory_->Exists(link)) {
      if (base::Status gone = tool_->DeleteLink(ctx, link); !gone) {
        return failed(gone.error(),
                      fmt::format("nic: removing {} before re-creating it as ipvtap", link));
      }
    }
    if (base::Status made = tool_->CreateIpvtap(ctx, link, parent, hold_ns_); !made) {
      return failed(made.error(), fmt::format("nic: ipvtap {} on {}", link, parent));
    }
  }
  // A link just created has no flags on record, so allmulticast is set on it. For a held link that
  // already shows ALLMULTI the command is spared.
  const std::vector<std::string> flags = was_held ? it->second : std::vector<std::string>{};
  if (std::find(flags.begin(), flags.end(), "ALLMULTI") == flags.end()) {
    if (auto set = tool_->Ip(ctx, {"-n", hold_ns_, "link", "set", link, "allmulticast", "on"});
        !set) {
      return failed(set.error(), fmt::format("nic: allmulticast on {}", link));
    }
  }
  if (!was_held) {
    if (auto up = tool_->Ip(ctx, {"-n", hold_ns_, "link", "set", link, "up"}); !up) {
      return failed(up.error(), fmt::format("nic: {} up", link));
    }
  }
  return {};
}

base::Status Substrate::delHeld(const base::Context& ctx, const std::string& link,
                                const HeldLinks& held) {
  // A link that is not held counts as already removed.
  if (!held.contains(link)) return {};
  if (auto gone = tool_->Ip(ctx, {"-n", hold_ns_, "link", "del", link}); !gone) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("nic: removing {} from {}: {}", link, hold_ns_, gone.error().message()),
        {gone.error()}));
  }
  return {};
}

HeldState Substrate::Held(const base::Context& ctx, const std::string& link) {
  if (!tool_->NamespaceExists(hold_ns_)) return {};
  base::Result<std::string> listing = tool_->Ip(ctx, {"-n", hold_ns_, "-o", "link", "show"});
  if (!listing) return {};
  internal::heldLine line = internal::parseHeld(*listing, link);
  HeldState out;
  // Flags are compared whole, so "LOWER_UP" alone does not count as up.
  out.up = std::find(line.flags.begin(), line.flags.end(), "UP") != line.flags.end();
  if (line.parent_index != 0) {
    const std::vector<Adapter> list = inventory_->adapters();
    // The index belongs to a link outside the hold namespace, so its name is looked up among the
    // inventory's adapters and not in the listing. If no adapter has that index, parent stays
    // unset.
    if (const Adapter* a = byIndex(list, line.parent_index)) out.parent = a->name;
  }
  return out;
}

// Brings the addresses of each link in wanted in line with its list, adding what is missing before
// releasing what is no longer wanted. A link with an empty list loses all its addresses, and a
// held link that wanted does not mention is not touched. The first failure ends the call and
// earlier changes stay; a later call lists the addresses afresh and goes on from there.
base::Status Substrate::Hold(const base::Context& ctx, const WantedAddrs& wanted) {
  base::Result<std::string> listing = tool_->Ip(ctx, {"-n", hold_ns_, "-o", "-4", "addr", "show"});
  if (!listing) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("nic: reading {}: {}", hold_ns_, listing.error().message()),
        {listing.error()}));
  }
  const auto held = internal::parseInet(*listing);
  auto failed = [](const base::Error& e, std::string text) {
    return base::Fail(base::Error::Wrapping(std::move(text) + ": " + e.message(), {e}));
  };
  for (const auto& [link, addrs] : wanted) {
    auto h = held.find(link);
    const std::vector<std::string> has = h == held.end() ? std::vector<std::string>{} : h->second;
    for (const std::string& addr : addrs) {
      if (std::find(has.begin(), has.end(), addr + "/32") != has.end()) continue;
      if (auto added = tool_->Ip(ctx, {"-n", hold_ns_, "addr", "add", addr + "/32", "dev", link});
          !added) {
        return failed(added.error(), fmt::format("nic: holding {} on {}", addr, link));
      }
    }
    // has was read before the additions, so an address added just above is not considered for
    // release.
    for (const std::string& cidr : has) {
      const std::string bare = cidr.substr(0, cidr.find('/'));
      if (std::find(addrs.begin(), addrs.end(), bare) != addrs.end()) continue;
      // Deletes with the length exactly as listed, not with an assumed /32.
      if (auto gone = tool_->Ip(ctx, {"-n", hold_ns_, "addr", "del", cidr, "dev", link}); !gone) {
        return failed(gone.error(), fmt::format("nic: releasing {} from {}", cidr, link));
      }
    }
  }
  return {};
}

std::vector<std::string> Substrate::IPv4s(const std::string& name) const {
  std::vector<std::string> out;
  // Taken from the inventory and not from the hold namespace's listing, and given without prefix
  // length.
  for (const IPv4Prefix& p : inventory_->prefixes4(name)) out.push_back(p.addr.String());
  return out;
}

}  // namespace pelmor::nic
