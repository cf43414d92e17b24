/*
 * Turns a mesh description into the DRBD resource this node would run, and refuses a mesh that
 * fails its checks. checkMesh is the gate: it builds the resource through meshTarget, then tests
 * node ids, resource text, system link, witness hop and joiner storage in that order, stopping at
 * the first failure. The witness checks lean on forwarderListen, which also yields the address the
 * forwarder uses. Nothing is stored between calls; each result follows from the config and mesh
 * passed in.
 */
#include "agent/host/flock/mesh_target.h"

#include <algorithm>
#include <set>

#include "agent/host/machine/storage_spec.h"
#include "agent/nic/ipv4.h"
#include "base/parse_int.h"
#include "base/quote.h"

namespace pelmor::host {
namespace {

// The highest node id a member may have. meshTarget also clamps to one past it, so an id that is
// out of range stays recognisably out of range.
constexpr std::int64_t kMaxNodeID = 31;

// A Linux interface name: 1 to 15 printable characters without '/', blanks or a colon.
bool validDevName(std::string_view dev) {
  // Linux holds an interface name in 16 bytes including the final NUL, hence 15. The names "." and
  // ".." would pass the character test below, so they are refused here.
  if (dev.empty() || dev.size() > 15 || dev == "." || dev == "..") return false;
  return std::all_of(dev.begin(), dev.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

// "host:port" with a host name or IPv4 address, or "[ipv6]:port"; port 1-65535.
bool validHostPort(std::string_view s) {
  // The last colon separates the port, so "[fd00::1]:443" gives host "[fd00::1]" and port 443
  // despite the colons inside the brackets.
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = s.substr(0, colon);
  auto port = base::ParseInt64(s.substr(colon + 1));
  if (!port || *port < 1 || *port > 65535) return false;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::string_view inner = host.substr(1, host.size() - 2);
    return std::all_of(inner.begin(), inner.end(), [](char c) {
      return c == ':' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
             (c >= 'A' && c <= 'F');
    });
  }
  return drbd::ValidHostName(host);
}

base::Status checkLink(std::string_view what, std::string_view dev, std::string_view cidr) {
  if (!validDevName(dev)) {
    return base::Fail(
        base::Errorf("pair: {} device {} is not an interface name", what, base::Quote(dev)));
  }
  if (!nic::ParseIPv4Prefix(cidr)) {
    return base::Fail(base::Errorf("pair: {} address {} is not an IPv4 address with prefix", what,
                                   base::Quote(cidr)));
  }
  return {};
}

}  // namespace

base::Result<std::string> forwarderListen(const Config& cfg,
                                          const std::vector<api::MeshPeer>& members);

namespace {

// The caller must have made sure that mesh.witness is set, because it is dereferenced at once.
base::Status checkWitness(const Config& cfg, const api::MeshSpec& mesh) {
  const api::MeshWitness& w = *mesh.witness;
  if (base::Status link = checkLink("witness", w.dev, w.cidr); !link) return link;
  if (!validHostPort(w.target)) {
    return base::Fail(
        base::Errorf("pair: witness target {} is not host:port", base::Quote(w.target)));
  }
  if (!drbd::ValidHostName(w.server_name)) {
    return base::Fail(base::Errorf("pair: witness server name {} is not a host name",
                                   base::Quote(w.server_name)));
  }
  // The address itself is dropped here; the call is made to learn that a diskless peer and the
  // forwarder settings exist.
  if (auto listen = forwarderListen(cfg, mesh.Members()); !listen) {
    return base::Fail(listen.error());
  }
  return {};
}

}  // namespace

base::Result<std::string> forwarderListen(const Config& cfg,
                                          const std::vector<api::MeshPeer>& members) {
  // An empty disk marks a diskless member. When there are several, list order decides which one is
  // used.
  auto diskless = std::find_if(members.begin(), members.end(),
                               [](const api::MeshPeer& p) { return p.disk.empty(); });
  if (diskless == members.end()) {
    return base::Fail(
        base::Error("pair: forwarded-witness mesh has no diskless peer to forward to"));
  }
  if (cfg.forwarder_bin.empty() || cfg.witness_cert.empty() || cfg.witness_key.empty() ||
      cfg.witness_ca.empty()) {
    return base::Fail(base::Error(
        "pair: node lacks witness-forwarder config (bin/cert/key/ca) -- cannot reach the cloud "
        "witness"));
  }
  return diskless->address;
}

base::Result<std::pair<drbd::Resource, std::size_t>> meshTarget(std::string_view node,
                                                                const api::MeshSpec& mesh) {
  drbd::Resource r;
  r.name = mesh.resource;
  r.device = mesh.device;
  std::optional<std::size_t> self;
  // A witness arbitrates between members with a disk; with fewer than two (a flock that ended
  // with its witness still listed) the node runs alone and its DRBD keeps no witness link.
  const bool arbitrated =
      mesh.witness && std::count_if(mesh.Members().begin(), mesh.Members().end(),
                                    [](const api::MeshPeer& m) { return !m.disk.empty(); }) >= 2;
  for (const api::MeshPeer& m : mesh.Members()) {
    drbd::Peer p;
    p.name = m.name;
    // The spec's id is 64 bits wide and DRBD's is an int. Clamping before the cast keeps a bad id
    // bad: 4294967297 becomes 32, where a bare cast would wrap it to 1, a valid id.
    p.node_id = static_cast<int>(std::clamp<std::int64_t>(m.node_id, -1, kMaxNodeID + 1));
    p.address = m.address;
    p.disk = m.disk;
    // arbitrated is true only when mesh.witness is set, so the dereference holds. Diskless members
    // get no local witness address.
    if (arbitrated && !m.disk.empty()) p.witness_local = mesh.witness->local_addr;
    // Read before the push, so size() is the index this member is about to take. A later member of
    // the same name overwrites it.
    if (m.name == node) self = r.peers.size();
    r.peers.push_back(std::move(p));
  }
  if (!self) {
    return base::Fail(
        base::Errorf("pair: this node {} is not in the target mesh", base::Quote(node)));
  }
  return std::pair{std::move(r), *self};
}

base::Result<std::pair<drbd::Resource, std::size_t>> checkMesh(const Config& cfg,
                                                               const api::MeshSpec& mesh) {
  auto target = meshTarget(cfg.node, mesh);
  if (!target) return target;
  std::set<std::int64_t> ids;
  // These checks read the spec's own ids, not the clamped copies: members with ids 40 and 50 both
  // became 32 in the resource, but here the message names the id that was given.
  for (const api::MeshPeer& m : mesh.Members()) {
    if (m.node_id < 0 || m.node_id > kMaxNodeID) {
      return base::Fail(base::Errorf("pair: member {} has node id {}, outside 0-{}",
                                     base::Quote(m.name), m.node_id, kMaxNodeID));
    }
    if (!ids.insert(m.node_id).second) {
      return base::Fail(
          base::Errorf("pair: node id {} is given to more than one member", m.node_id));
    }
  }
  // The text is generated for its error alone and then discarded.
  if (base::Result<std::string> text = target->first.Config(); !text) {
    return base::Fail(base::Wrapf(text.error(), "pair: the mesh's resource"));
  }
  if (!mesh.system_dev.empty()) {
    if (base::Status link = checkLink("system", mesh.system_dev, mesh.system_cidr); !link) {
      return base::Fail(link.error());
    }
  }
  const bool diskless = target->first.peers[target->second].disk.empty();
  // A node without a disk skips the witness checks, so it passes without forwarder settings. A
  // node with a disk runs them even where meshTarget left the witness link out for want of a
  // second disk.
  if (mesh.witness && !diskless) {
    if (base::Status w = checkWitness(cfg, mesh); !w) return base::Fail(w.error());
  }
  // Storage is examined for a joiner only, and again just the failure matters.
  if (mesh.join) {
    if (auto spec = StorageSpec(cfg, target->first, diskless, false); !spec) {
      return base::Fail(spec.error());
    }
  }
  return target;
}

}  // namespace pelmor::host
