/*
 * Changes the links of a Linux host by running `ip` and `ethtool` and turning their exit and
 * output into a status. Callers' names pass through the inventory to become interface names, and
 * commands go through one runner wrapper that words failures; the raw `ip` entry has its own
 * wording. Multi-step operations stop at the first failing command and leave the earlier ones in
 * effect, so the order of steps decides what state a failure leaves. Adapter settings are
 * translated both ways between numeric keyword values and the on/off features of `ethtool`.
 */
#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <map>

#include "agent/nic/first_line.h"
#include "agent/nic/inventory.h"
#include "agent/nic/ipv4.h"
#include "agent/nic/linux_link_tool.h"
#include "agent/nic/offload.h"
#include "base/strings.h"

namespace pelmor::nic {

namespace {

constexpr char kBridgeKind[] = "bridge";

struct Feature {
  bool on = false;
  // Marked "[fixed]" in the listing: the driver does not let it be changed.
  bool fixed = false;
};

// The features of `ethtool -k` output by name ("rx-checksumming: on [fixed]").
std::map<std::string, Feature> features(const std::string& output) {
  std::map<std::string, Feature> out;
  for (const std::string& line : base::SplitLines(output)) {
    std::string_view text = base::TrimSpace(line);
    size_t colon = text.find(": ");
    // The heading "Features for eth0:" ends in its colon with no space after it, so it is skipped
    // here. Indented sub-features are trimmed first and land in the same map under their own
    // names.
    if (colon == std::string_view::npos) continue;
    std::string_view value = text.substr(colon + 2);
    out[std::string(text.substr(0, colon))] = {value.starts_with("on"),
                                               value.find("[fixed]") != std::string_view::npos};
  }
  return out;
}

// Both keywords map to the single large-receive-offload flag, so setting either one changes what
// is read back for the other.
bool isRsc(const std::string& keyword) {
  return keyword == kRsc4Keyword || keyword == kRsc6Keyword;
}

}  // namespace

namespace internal {

std::string ethtoolSetting(const std::string& output, const std::string& keyword) {
  std::map<std::string, Feature> f = features(output);
  if (keyword == kChecksumKeyword) {
    auto rx = f.find("rx-checksumming");
    auto tx = f.find("tx-checksumming");
    // One changeable direction is enough for the setting to exist; it reads as absent when both
    // are fixed or either line is missing.
    if (rx == f.end() || tx == f.end() || (rx->second.fixed && tx->second.fixed)) return {};
    // Receive is bit 2 and transmit bit 1: rx on with tx off gives "2", both on give "3".
    // SetSetting decodes the same bits.
    return std::to_string((rx->second.on ? 2 : 0) + (tx->second.on ? 1 : 0));
  }
  if (isRsc(keyword)) {
    auto lro = f.find("large-receive-offload");
    if (lro == f.end() || lro->second.fixed) return {};
    return lro->second.on ? "1" : "0";
  }
  return {};
}

}  // namespace internal

// Linux holds an interface name in 16 bytes including the terminator, hence 15 characters. Names
// that agree in their first 15 letters and digits get the same result, and a name with none gives
// "".
std::string interfaceNameFor(const std::string& name) {
  std::string out;
  // The unsigned type matters: std::isalnum and std::tolower are undefined for negative char
  // values, which UTF-8 bytes can be.
  for (unsigned char c : name) {
    if (std::isalnum(c) && out.size() < 15) out += static_cast<char>(std::tolower(c));
  }
  return out;
}

base::Result<std::string> LinuxLinkTool::run(const base::Context& ctx,
                                             std::vector<std::string> argv) {
  // Built before argv is moved into the runner. A leading option is passed over, so "ip -4 route
  // show" is reported as "ip route".
  std::string what = argv.size() > 1 ? argv[0] + " " + argv[1] : argv[0];
  if (argv[0] == "ip" && argv.size() > 2 && argv[1].starts_with("-")) what = "ip " + argv[2];
  base::RunResult result = runner_->Run(ctx, std::move(argv));
  if (!result.ok()) {
    // The runner's own error is kept as the cause, so callers can still test for it beneath the
    // worded message.
    return base::Fail(base::Error::Wrapping(
        fmt::format("{}: {}", what, firstLine(result.output, result.status.error())),
        {result.status.error()}));
  }
  return result.output;
}

base::Status LinuxLinkTool::exec(const base::Context& ctx, std::vector<std::string> argv) {
  base::Result<std::string> output = run(ctx, std::move(argv));
  if (!output) return base::Fail(output.error());
  return {};
}

// A name the inventory does not know is passed on unchanged, so interface names are accepted
// wherever friendly names are, and an unknown device is reported by the tool itself.
std::string LinuxLinkTool::ifname(const std::string& name) const {
  std::string found = inventory_->InterfaceName(name);
  return found.empty() ? name : found;
}

base::Status LinuxLinkTool::LinkUp(const base::Context& ctx, const std::string& dev) {
  return exec(ctx, {"ip", "link", "set", "dev", ifname(dev), "up"});
}

base::Status LinuxLinkTool::AddAddr(const base::Context& ctx, const Addr& addr) {
  // A malformed prefix is refused before any command runs, with a message that says what is wrong
  // with it.
  if (!ParseIPv4Prefix(addr.cidr)) return base::Fail(base::Error(PrefixError(addr.cidr)));
  // Never preferred as a source: the host's own traffic keeps the address it had, as Windows'
  // skipassource does (the host route to the guest names this address as its source).
  return exec(ctx, {"ip", "addr", "add", addr.cidr, "dev", ifname(addr.dev), "preferred_lft", "0"});
}

base::Status LinuxLinkTool::AddRoute(const base::Context& ctx, const Route& route) {
  // `replace` lets the call be repeated when the route already exists, where `add` would fail. The
  // destination comes without a length, so /32 makes it a single-host route.
  std::vector<std::string> argv{"ip",  "route",          "replace", route.dst + "/32",
                                "dev", ifname(route.dev)};
  if (!route.src.empty()) argv.insert(argv.end(), {"src", route.src});
  return exec(ctx, std::move(argv));
}

base::Status LinuxLinkTool::CreateTap(const base::Context& ctx, const std::string& dev) {
  std::string name = interfaceNameFor(dev);
  if (base::Status done = exec(ctx, {"ip", "tuntap", "add", "dev", name, "mode", "tap"}); !done)
    return done;
  // The device exists from here on; a failure in naming it or bringing it up does not remove it.
  return namedAndUp(ctx, name, dev);
}

base::Status LinuxLinkTool::namedAndUp(const base::Context& ctx, const std::string& name,
                                       const std::string& dev) {
  // "tap0" is its own interface name and needs no alias; "Pelmor guest link" becomes
  // pelmorguestlink and keeps the original as alias, by which the inventory finds it later.
  if (name != dev) {
    if (base::Status renamed = Rename(ctx, name, dev); !renamed) return renamed;
  }
  return exec(ctx, {"ip", "link", "set", "dev", name, "up"});
}

base::Status LinuxLinkTool::CreateMacvtap(const base::Context& ctx, const std::string& dev,
                                          const std::string& parent) {
  std::string name = interfaceNameFor(dev);
  if (base::Status done = exec(ctx, {"ip", "link", "add", "link", ifname(parent), "name", name,
                                     "type", "macvtap", "mode", "bridge"});
      !done)
    return done;
  return namedAndUp(ctx, name, dev);
}

base::Status LinuxLinkTool::CreateIpvtap(const base::Context& ctx, const std::string& dev,
                                         const std::string& parent, const std::string& ns) {
  // The link appears inside `ns`, where commands run in the host's namespace cannot reach it. So
  // `dev` is used as the interface name unchanged, and no alias or "up" step follows.
  return exec(ctx, {"ip", "link", "add", "link", ifname(parent), "name", dev, "netns", ns, "type",
                    "ipvtap", "mode", "l2"});
}

base::Status LinuxLinkTool::DeleteLink(const base::Context& ctx, const std::string& dev) {
  return exec(ctx, {"ip", "link", "del", "dev", ifname(dev)});
}

base::Result<std::string> LinuxLinkTool::Ip(const base::Context& ctx,
                                            std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  base::RunResult result = runner_->Run(ctx, std::move(args));
  if (!result.ok()) {
    // Unlike run(), this adds no "ip link:" prefix to the tool's line.
    return base::Fail(base::Error::Wrapping(firstLine(result.output, result.status.error()),
                                            {result.status.error()}));
  }
  return result.output;
}

bool LinuxLinkTool::NamespaceExists(const std::string& ns) {
  std::error_code ec;
  // `ip netns` keeps an entry per named namespace in this directory. An empty name would resolve
  // to the directory itself and appear to exist, and the error_code overload turns a failed lookup
  // into false instead of an exception.
  return !ns.empty() && std::filesystem::exists(std::filesystem::path("/run/netns") / ns, ec);
}

base::Status LinuxLinkTool::SubstrateBuildable(const std::string&, bool) { return {}; }

base::Status LinuxLinkTool::JoinBridge(const base::Context& ctx, const std::string& dev,
                                       const std::string& bridge) {
  // AddToBridge hands the bridge to `ip` as given, so a friendly name has to be resolved first.
  return AddToBridge(ctx, dev, ifname(bridge));
}

base::Status LinuxLinkTool::moveIPv4(const base::Context& ctx, const std::string& from,
                                     const std::string& to) {
  // Routes first: they go with the addresses they lean on.
  base::Result<std::string> routes = run(ctx, {"ip", "-4", "route", "show", "dev", from});
  // Both listings are taken before anything is changed, so a failed read leaves the interface as
  // it was.
  if (!routes) return base::Fail(routes.error());
  base::Result<std::string> addrs = run(ctx, {"ip", "-4", "-o", "addr", "show", "dev", from});
  if (!addrs) return base::Fail(addrs.error());
  for (const std::string& line : base::SplitLines(*addrs)) {
    std::vector<std::string> f = base::Fields(line);
    auto inet = std::find(f.begin(), f.end(), "inet");
    if (inet == f.end() || inet + 1 == f.end()) continue;
    if (base::Status done = exec(ctx, {"ip", "addr", "del", *(inet + 1), "dev", from}); !done)
      return done;
    if (base::Status done = exec(ctx, {"ip", "addr", "replace", *(inet + 1), "dev", to}); !done)
      return done;
  }
  for (const std::string& line : base::SplitLines(*routes)) {
    // The kernel makes these connected routes itself when the address is added to the new
    // interface.
    if (line.find("proto kernel") != std::string::npos) continue;
    std::vector<std::string> argv{"ip", "route", "replace"};
    for (const std::string& word : base::Fields(line)) {
      // "linkdown" is a state shown in the listing, not part of the route's definition.
      if (word != "linkdown") argv.push_back(word);
    }
    // A blank line adds no words to the three already there.
    if (argv.size() == 3) continue;
    argv.insert(argv.end(), {"dev", to});
    if (base::Status done = exec(ctx, std::move(argv)); !done) return done;
  }
  return {};
}

base::Status LinuxLinkTool::CreateBridge(const base::Context& ctx, const std::string& member_guid,
                                         const std::string& tap_guid) {
  const std::string bridge = interfaceNameFor(kBridgeName);
  if (base::Status done = exec(ctx, {"ip", "link", "add", "name", bridge, "type", kBridgeKind});
      !done)
    return done;
  for (const std::string& port : {member_guid, tap_guid}) {
    if (base::Status added = AddToBridge(ctx, port, bridge); !added) return added;
  }
  // The bridge must be up before the move, since the kernel refuses routes through a link that is
  // down. The addresses come last, once the member is already a port.
  if (base::Status done = exec(ctx, {"ip", "link", "set", "dev", bridge, "up"}); !done) return done;
  return moveIPv4(ctx, member_guid, bridge);
}

base::Status LinuxLinkTool::AddToBridge(const base::Context& ctx, const std::string& name,
                                        const std::string& bridge_guid) {
  const std::string dev = ifname(name);
  if (base::Status done = exec(ctx, {"ip", "link", "set", "dev", dev, "master", bridge_guid});
      !done)
    return done;
  return exec(ctx, {"ip", "link", "set", "dev", dev, "up"});
}

base::Status LinuxLinkTool::RemoveFromBridge(const base::Context& ctx, const std::string& name,
                                             const std::string&) {
  // An interface has at most one master, so the bridge need not be named.
  return exec(ctx, {"ip", "link", "set", "dev", ifname(name), "nomaster"});
}

base::Status LinuxLinkTool::DestroyBridge(const base::Context& ctx,
                                          const std::string& bridge_guid) {
  // The host's IP goes back to the physical port, as Windows gives a member its own back.
  for (const LinuxInventory::Link& link : inventory_->Links()) {
    // Only a port that is not a TAP can take the host's addresses back.
    if (link.master == 0 || link.adapter.tap) continue;
    std::vector<LinuxInventory::Link> all = inventory_->Links();
    // A port records its master by index, while the caller names the bridge by interface name; the
    // link list connects the two.
    const bool ours = std::any_of(all.begin(), all.end(), [&](const LinuxInventory::Link& l) {
      return l.adapter.index == link.master && l.ifname == bridge_guid;
    });
    if (!ours) continue;
    if (base::Status done = exec(ctx, {"ip", "link", "set", "dev", link.ifname, "nomaster"}); !done)
      return done;
    // Deleting the bridge would drop its addresses and routes, so they are moved first; if that
    // fails, the bridge is left standing. The first matching port takes them all, and the loop
    // ends there.
    if (base::Status moved = moveIPv4(ctx, bridge_guid, link.ifname); !moved) return moved;
    break;
  }
  return exec(ctx, {"ip", "link", "del", "dev", bridge_guid});
}

base::Status LinuxLinkTool::InvokeVerb(const std::string& verb, const std::vector<std::string>&) {
  return base::Fail(base::Errorf("{}: this system has no Network Connections folder", verb));
}

base::Result<std::string> LinuxLinkTool::ReadSetting(const base::Context& ctx,
                                                     const std::string& name,
                                                     const std::string& keyword) {
  base::Result<std::string> output = run(ctx, {"ethtool", "-k", ifname(name)});
  if (!output) return base::Fail(output.error());
  return internal::ethtoolSetting(*output, keyword);
}

base::Status LinuxLinkTool::SettingOff(const base::Context& ctx, const std::string& name,
                                       const std::string& keyword) {
  // "0" clears both checksum directions, or turns large-receive-offload off.
  return SetSetting(ctx, name, keyword, "0");
}

base::Status LinuxLinkTool::SetSetting(const base::Context& ctx, const std::string& name,
                                       const std::string& keyword, const std::string& value) {
  // A recorded value may be several joined by ","; the first decides, so "3,3" is applied as "3".
  const std::string first = value.substr(0, value.find(','));
  std::vector<std::string> argv{"ethtool", "-K", ifname(name)};
  if (keyword == kChecksumKeyword) {
    // The reverse of ethtoolSetting: "2" gives rx on and tx off. An empty value counts as 0 and
    // turns both off.
    const int v = first.empty() ? 0 : first[0] - '0';
    argv.insert(argv.end(), {"rx", (v & 2) != 0 ? "on" : "off", "tx", (v & 1) != 0 ? "on" : "off"});
  } else if (isRsc(keyword)) {
    argv.insert(argv.end(), {"lro", first == "0" ? "off" : "on"});
  } else {
    // Writing an unknown keyword fails without running the tool, whereas reading one gives "".
    return base::Fail(base::Errorf("no setting {} on Linux", keyword));
  }
  return exec(ctx, std::move(argv));
}

base::Status LinuxLinkTool::Rename(const base::Context& ctx, const std::string& name,
                                   const std::string& new_name) {
  // Only the alias changes. The interface name, which serves as the adapter's `guid`, stays valid
  // for callers that hold it.
  return exec(ctx, {"ip", "link", "set", "dev", ifname(name), "alias", new_name});
}

base::Status LinuxLinkTool::PinMAC(const base::Context& ctx, const std::string& name,
                                   const std::string& mac) {
  // The address arrives as bare hexadecimal digits, while `ip` takes it separated by colons.
  return exec(ctx, {"ip", "link", "set", "dev", ifname(name), "address", colonMAC(mac)});
}

base::Status LinuxLinkTool::RemoveDevice(const base::Context& ctx, const std::string& name) {
  return exec(ctx, {"ip", "link", "del", "dev", ifname(name)});
}

}  // namespace pelmor::nic
