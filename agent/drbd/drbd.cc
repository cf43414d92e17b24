/*
 * Renders the DRBD resource text and the promoter snippet as plain strings; nothing is run or
 * saved here. Config checks the whole resource, lets witnessSplit choose between a mesh and
 * explicit connections, then appends the sections to one output string. The write functions paste
 * names, addresses and devices as they are, so they may run only after validateResource has
 * succeeded. ReactorConfig checks its input too, but escapes unit names instead of limiting them
 * to a narrow alphabet.
 */
#include "agent/drbd/drbd.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/inet.h"
#include "base/parse_int.h"
#include "base/quote.h"
#include "shared/nodestorage/spec.h"

namespace pelmor::drbd {
namespace {

using base::Quote;

// The highest node id DRBD 9 accepts.
constexpr int kMaxNodeID = 31;

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// "/dev/" followed by plain path elements.
bool validDevicePath(std::string_view s) {
  constexpr std::string_view kDev = "/dev/";
  if (!s.starts_with(kDev) || s.size() > 255) return false;
  std::string_view rest = s.substr(kDev.size());
  size_t start = 0;
  while (true) {
    size_t end = rest.find('/', start);
    std::string_view element =
        rest.substr(start, end == std::string_view::npos ? rest.npos : end - start);
    // An empty element is what "/dev/" alone, a doubled slash or a trailing slash leaves.
    // "/dev/../etc/x" stops at its first element, "..", before it can point outside /dev.
    if (element.empty() || element == "." || element == "..") return false;
    if (!std::all_of(element.begin(), element.end(), [](char c) {
          return isAlnum(c) || c == '.' || c == '_' || c == '-' || c == '+';
        })) {
      return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool validPort(std::string_view s) {
  if (s.size() > 5) return false;
  std::optional<uint64_t> port = base::ParseUint64(s);
  return port && *port >= 1 && *port <= 65535;
}

// inet_pton needs a terminated string, which a view into a longer address is not, hence the copy.
// The 16 bytes hold either family's result, which is thrown away: only the return value counts.
bool validIP(int family, std::string_view text) {
  unsigned char buffer[16];
  std::string copy(text);
  return inet_pton(family, copy.c_str(), buffer) == 1;
}

// DRBD's address forms: "a.b.c.d:port", "ipv4 a.b.c.d:port" and "ipv6 [addr]:port".
bool validAddress(std::string_view s) {
  if (s.starts_with("ipv6 ")) {
    std::string_view rest = s.substr(5);
    // For "ipv6 [fd00::3]:7790" the rest is "[fd00::3]:7790" and close is 8: the address is the 7
    // characters from 1, and the port starts at 10.
    size_t close = rest.find("]:");
    if (!rest.starts_with("[") || close == std::string_view::npos) return false;
    return validIP(AF_INET6, rest.substr(1, close - 1)) && validPort(rest.substr(close + 2));
  }
  if (s.starts_with("ipv4 ")) s.remove_prefix(5);
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  return validIP(AF_INET, s.substr(0, colon)) && validPort(s.substr(colon + 1));
}

base::Status validatePeer(const Peer& p) {
  if (!ValidHostName(p.name)) {
    return base::Fail(base::Errorf("drbd: peer name {} is not a host name", Quote(p.name)));
  }
  if (p.node_id < 0 || p.node_id > kMaxNodeID) {
    return base::Fail(base::Errorf("drbd: peer {} node id {} is out of range (0 to {})",
                                   Quote(p.name), p.node_id, kMaxNodeID));
  }
  if (!validAddress(p.address)) {
    return base::Fail(
        base::Errorf("drbd: peer {} address {} is not ip:port", Quote(p.name), Quote(p.address)));
  }
  // Empty is a meaningful value here and in witness_local below, since witnessSplit reads it, so
  // only filled-in text is checked. The address has no such exemption.
  if (!p.disk.empty() && !validDevicePath(p.disk)) {
    return base::Fail(
        base::Errorf("drbd: peer {} disk {} is not a /dev/ path", Quote(p.name), Quote(p.disk)));
  }
  if (!p.witness_local.empty() && !validAddress(p.witness_local)) {
    return base::Fail(base::Errorf("drbd: peer {} witness address {} is not ip:port", Quote(p.name),
                                   Quote(p.witness_local)));
  }
  return {};
}

base::Status validateResourceName(std::string_view name) {
  if (nodestorage::ValidResourceName(name)) return {};
  return base::Fail(base::Errorf("drbd: {}", nodestorage::ResourceNameRule(name)));
}

base::Status validateResource(const Resource& r) {
  if (auto s = validateResourceName(r.name); !s) return s;
  if (!validDevicePath(r.device)) {
    return base::Fail(base::Errorf("drbd: device {} is not a /dev/ path", Quote(r.device)));
  }
  std::set<std::string_view> names;
  std::set<int> ids;
  for (const Peer& p : r.peers) {
    if (auto s = validatePeer(p); !s) return s;
    if (!names.insert(p.name).second) {
      return base::Fail(base::Errorf("drbd: two peers are named {}", Quote(p.name)));
    }
    if (!ids.insert(p.node_id).second) {
      return base::Fail(base::Errorf("drbd: two peers have node id {}", p.node_id));
    }
  }
  return {};
}

// Holds pointers into the resource's peers, so it is valid only while that vector is alive and
// unchanged.
struct Split {
  std::vector<const Peer*> anchors;  // peers with a disk, in order
  const Peer* witness = nullptr;     // set only when the witness topology applies
};

Split witnessSplit(const Resource& r) {
  Split split;
  std::vector<const Peer*> diskless;
  for (const Peer& p : r.peers) (p.disk.empty() ? diskless : split.anchors).push_back(&p);
  // True for no anchors at all, which is why the condition below also asks for at least one.
  bool linked = std::all_of(split.anchors.begin(), split.anchors.end(),
                            [](const Peer* p) { return !p->witness_local.empty(); });
  // Two linked disks and one diskless peer give a witness; take one link away, or add a second
  // diskless peer, and it stays null. One linked disk also gives a witness, which Config then
  // refuses.
  if (diskless.size() == 1 && !split.anchors.empty() && linked) split.witness = diskless.front();
  return split;
}

// with_address is false for the witness topology, where a peer with a disk has two addresses and
// the connection sections say which one each link uses.
void writeOn(std::string& out, const Resource& r, const Peer& p, bool with_address) {
  out += fmt::format("\ton {} {{\n", p.name);
  out += fmt::format("\t\tnode-id {};\n", p.node_id);
  if (with_address) out += fmt::format("\t\taddress {};\n", p.address);
  out += "\t\tvolume 0 {\n";
  out += fmt::format("\t\t\tdevice {};\n", r.device);
  if (p.disk.empty()) {
    out += "\t\t\tdisk none;\n";
  } else {
    out += fmt::format("\t\t\tdisk {};\n", p.disk);
    out += fmt::format("\t\t\tmeta-disk {};\n", kMetaDisk);
  }
  out += "\t\t}\n";
  out += "\t}\n";
}

void writeMesh(std::string& out, const Resource& r) {
  std::vector<std::string_view> hosts;
  for (const Peer& p : r.peers) {
    writeOn(out, r, p, true);
    hosts.push_back(p.name);
  }
  out += "\tconnection-mesh {\n";
  out += fmt::format("\t\thosts {};\n", fmt::join(hosts, " "));
  out += "\t}\n";
}

// Needs split.witness set. Alpha, beta and a witness give three connections: alpha to beta over
// their replication addresses, then alpha to the witness and beta to the witness, each from that
// peer's witness_local. The witness uses its one address for both.
void writeExplicit(std::string& out, const Resource& r, const Split& split) {
  for (const Peer& p : r.peers) writeOn(out, r, p, false);
  out += "\tconnection {\n";
  for (const Peer* a : split.anchors)
    out += fmt::format("\t\thost {} address {};\n", a->name, a->address);
  out += "\t}\n";
  for (const Peer* a : split.anchors) {
    out += "\tconnection {\n";
    out += fmt::format("\t\thost {} address {};\n", a->name, a->witness_local);
    out += fmt::format("\t\thost {} address {};\n", split.witness->name, split.witness->address);
    out += "\t}\n";
  }
}

// Printable means 0x20 to 0x7e, so newlines and other control characters stop here. Quotes and
// backslashes pass and are escaped by ReactorConfig.
bool validUnitName(std::string_view unit) {
  return !unit.empty() && std::all_of(unit.begin(), unit.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7f;
  });
}

}  // namespace

bool ValidHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t end = s.find('.', start);
    std::string_view label = s.substr(start, end == std::string_view::npos ? s.npos : end - start);
    // "gamma.home" gives the labels "gamma" and "home"; a trailing dot leaves an empty last label
    // and is refused.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    if (!std::all_of(label.begin(), label.end(), [](char c) { return isAlnum(c) || c == '-'; })) {
      return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

int Resource::DiskfulPeers() const {
  return static_cast<int>(
      std::count_if(peers.begin(), peers.end(), [](const Peer& p) { return !p.disk.empty(); }));
}

base::Result<std::string> Resource::Config() const {
  if (auto s = validateResource(*this); !s) return base::Fail(s.error());
  Split split = witnessSplit(*this);
  // The anchors' own connection must name two hosts; DRBD refuses one with a single host.
  if (split.witness != nullptr && split.anchors.size() < 2) {
    return base::Fail(base::Errorf("drbd: a witness needs at least two peers with disks, found {}",
                                   split.anchors.size()));
  }
  std::string out = fmt::format("resource {} {{\n", name);
  // With auto-promote off, opening the device does not make a machine primary; the role is left to
  // the promoter. Losing the majority fails I/O with an error instead of letting it hang.
  out +=
      "\tnet {\n"
      "\t\tprotocol C;\n"
      "\t}\n"
      "\toptions {\n"
      "\t\tauto-promote no;\n"
      "\t\tquorum majority;\n"
      "\t\ton-no-quorum io-error;\n"
      "\t\ton-suspended-primary-outdated force-secondary;\n"
      "\t}\n";
  if (split.witness != nullptr) {
    writeExplicit(out, *this, split);
  } else {
    writeMesh(out, *this);
  }
  out += "}\n";
  return out;
}

base::Result<std::string> ReactorConfig(std::string_view resource,
                                        const std::vector<std::string>& units) {
  // A dot in a bare key would open a nested table: "r0.x" would name x inside r0.
  if (auto s = validateResourceName(resource); !s) return base::Fail(s.error());
  std::vector<std::string> quoted;
  for (const std::string& unit : units) {
    if (!validUnitName(unit)) {
      return base::Fail(base::Errorf("drbd: unit name {} is not printable ASCII", Quote(unit)));
    }
    std::string q = "\"";
    // The unit we"ird\.service becomes "we\"ird\\.service".
    for (char c : unit) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    q += '"';
    quoted.push_back(std::move(q));
  }
  // The list keeps the order of units; with none it is "[  ]", still a valid empty array.
  return fmt::format(
      "[[promoter]]\n"
      "[promoter.resources.{}]\n"
      "adjust-resource-on-start = false\n"
      "target-as = \"Wants\"\n"
      "start = [ {} ]\n",
      resource, fmt::join(quoted, ", "));
}

}  // namespace pelmor::drbd
