/*
 * Decodes the status JSON into private records, then reduces one resource to the view its caller
 * needs. Both entry points share the decoding step, so malformed input gives the same error from
 * either; one picks the resource by exact name and the other takes the first. Lists of volumes
 * shrink to single flags, which hold only when there is at least one volume and all agree. Nothing
 * is kept between calls.
 */
#include "agent/drbd/status.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/quote.h"

namespace pelmor::drbd {

namespace {

// The decoding records hold only the keys read; drbdsetup prints many more, which are skipped.
struct statusDevice {
  bool quorum = false;
  std::string disk_state;
};
PELMOR_JSON_FIELDS(statusDevice, (quorum, "quorum"), (disk_state, "disk-state"));

struct statusPeerDevice {
  std::string peer_disk_state;
  bool peer_client = false;  // the peer uses the volume without a disk of its own
};
PELMOR_JSON_FIELDS(statusPeerDevice, (peer_disk_state, "peer-disk-state"),
                   (peer_client, "peer-client"));

struct statusConnection {
  // Must be a whole number: a value such as 1.5 fails the decoding of the entire status.
  int64_t peer_node_id = 0;
  std::string name;
  std::string connection_state;
  std::string peer_role;
  std::vector<statusPeerDevice> peer_devices;
};
PELMOR_JSON_FIELDS(statusConnection, (peer_node_id, "peer-node-id"), (name, "name"),
                   (connection_state, "connection-state"), (peer_role, "peer-role"),
                   (peer_devices, "peer_devices"));

struct statusResource {
  std::string name;
  std::string role;
  std::vector<statusDevice> devices;
  std::vector<statusConnection> connections;
};
PELMOR_JSON_FIELDS(statusResource, (name, "name"), (role, "role"), (devices, "devices"),
                   (connections, "connections"));

constexpr std::string_view kConnected = "Connected";
constexpr std::string_view kDiskless = "Diskless";
constexpr std::string_view kUpToDate = "UpToDate";

// A JSON null decodes to an empty list rather than an error, so callers have to handle a list
// without resources.
base::Result<std::vector<statusResource>> decode(std::string_view status) {
  auto resources = base::DecodeJson<std::vector<statusResource>>(status);
  if (!resources) return base::Fail(base::Wrapf(resources.error(), "drbd: parse status"));
  return resources;
}

// True when `items` is not empty and every one satisfies `pred`: an empty list proves nothing.
template <typename T, typename Pred>
bool allOfSome(const std::vector<T>& items, Pred pred) {
  // std::all_of is true for an empty range; without the first test a resource with no volumes
  // would pass as quorate and up to date.
  return !items.empty() && std::all_of(items.begin(), items.end(), pred);
}

bool quorate(const statusResource& r) {
  return allOfSome(r.devices, [](const statusDevice& d) { return d.quorum; });
}

bool connected(const statusConnection& c) { return c.connection_state == kConnected; }

// Counts connections, not volumes: a peer with two volumes adds one, and a peer in state
// "Connecting" adds none.
int64_t connectedCount(const statusResource& r) {
  return std::count_if(r.connections.begin(), r.connections.end(), connected);
}

model::PeerState peerOf(const statusConnection& c) {
  return model::PeerState{
      .name = c.name,
      .node_id = c.peer_node_id,
      .connected = connected(c),
      .role = c.peer_role,
      .diskful = allOfSome(c.peer_devices,
                           [](const statusPeerDevice& d) {
                             // Either sign rules the disk out, so a client volume reported as
                             // "UpToDate" is still not diskful. An unknown state such as
                             // "DUnknown" does count as a disk.
                             return !d.peer_client && d.peer_disk_state != kDiskless;
                           }),
      .uptodate = allOfSome(
          c.peer_devices, [](const statusPeerDevice& d) { return d.peer_disk_state == kUpToDate; }),
  };
}

}  // namespace

base::Result<model::Cluster> ParseCluster(std::string_view status, std::string_view resource) {
  base::Result<std::vector<statusResource>> resources = decode(status);
  if (!resources) return base::Fail(resources.error());
  // With duplicate names the first match wins, and later ones are ignored.
  auto found = std::find_if(resources->begin(), resources->end(),
                            [&](const statusResource& r) { return r.name == resource; });
  if (found == resources->end()) {
    return base::Fail(base::Errorf("drbd: resource {} not in status", base::Quote(resource)));
  }
  model::Cluster cluster{
      .primary = found->role == "Primary",
      .quorate = quorate(*found),
      .connected = connectedCount(*found),
      .diskful = allOfSome(found->devices,
                           [](const statusDevice& d) { return d.disk_state != kDiskless; }),
      .uptodate = allOfSome(found->devices,
                            [](const statusDevice& d) { return d.disk_state == kUpToDate; }),
      .peers = {},
  };
  // Peers keep the order of the connections in the status.
  std::transform(found->connections.begin(), found->connections.end(),
                 std::back_inserter(cluster.peers), peerOf);
  return cluster;
}

base::Result<PeerTally> PeerCounts(std::string_view status) {
  base::Result<std::vector<statusResource>> resources = decode(status);
  if (!resources) return base::Fail(resources.error());
  // Has to come before front(), which is undefined on an empty vector.
  if (resources->empty()) return base::Fail(base::Error("drbd: no resource in status"));
  const statusResource& first = resources->front();
  return PeerTally{
      .peers = static_cast<int64_t>(first.connections.size()),
      .connected = connectedCount(first),
      .quorate = quorate(first),
  };
}

}  // namespace pelmor::drbd
