// The replication state of a DRBD resource as this node sees it: what the guest reports through
// drbd.status and what the host's readiness checks, alerts and reports read. Host and guest share
// these records; the DRBD status parser fills them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "shared/api/node_status.h"

namespace pelmor::model {

// This node's view of the resource; the node status carries it as its quorum.
using QuorumState = api::Quorum;

// The node serves: it holds the primary role and has quorum.
inline bool Serving(const QuorumState& q) { return q.primary && q.quorate; }

// One peer, one per connection, in the order DRBD lists them.
struct PeerState {
  std::string name;
  int64_t node_id = 0;
  bool connected = false;  // the connection state is exactly "Connected"
  std::string role;        // the peer's role as DRBD gives it
  bool diskful = false;
  bool uptodate = false;

  // Whether the peer could serve in this node's place.
  bool CanTakeOver() const { return connected && diskful && uptodate; }
};
PELMOR_JSON_FIELDS(PeerState, (name, "name"), (node_id, "node_id"), (connected, "connected"),
                   (role, "role"), (diskful, "diskful"), (uptodate, "uptodate"));

// The quorum state's fields stand at the top level of the object, followed by the peers; a
// lone node reports no peers.
struct Cluster {
  bool primary = false;
  bool quorate = false;
  int64_t connected = 0;  // how many peers are connected
  bool diskful = false;
  bool uptodate = false;  // this node's copy is up to date
  std::vector<PeerState> peers;

  QuorumState Quorum() const { return {primary, quorate, connected, diskful, uptodate}; }
  bool Serving() const { return model::Serving(Quorum()); }
  // At least one peer could take over.
  bool PeerCanTakeOver() const;
};
PELMOR_JSON_FIELDS(Cluster, (primary, "primary"), (quorate, "quorate"), (connected, "connected"),
                   (diskful, "diskful"), (uptodate, "uptodate"), (peers, "peers", kOmitEmpty));

}  // namespace pelmor::model
