// Reading the JSON status that `drbdsetup status --json` prints: a list of resources, of which
// only the role, the local volumes, and the connections with their peers' volumes are read.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "shared/model/cluster.h"

namespace pelmor::drbd {

// The replication state of `resource`, the first resource of that exact name in `status`.
// Fails with "drbd: parse status: <cause>" when the bytes are not such a list and with
// "drbd: resource "<name>" not in status" when no resource has the name.
base::Result<model::Cluster> ParseCluster(std::string_view status, std::string_view resource);

// What the deadman weighs: the peers of the first resource, whatever its name.
struct PeerTally {
  int64_t peers = 0;      // one per connection
  int64_t connected = 0;  // connections whose state is exactly "Connected"
  bool quorate = false;   // at least one volume, and every volume has quorum
};

// The tally of the first resource in `status`; fails as ParseCluster does on bad bytes and with
// "drbd: no resource in status" on an empty list.
base::Result<PeerTally> PeerCounts(std::string_view status);

}  // namespace pelmor::drbd
