// The replication state the guest reports for a DRBD resource (the reply of drbd.status). The
// records are shared with the host; the guest's client and the host name them through the guest
// agent.
#pragma once

#include "shared/model/cluster.h"

namespace pelmor::guestagent {

using model::Cluster;
using model::PeerState;
using model::QuorumState;

}  // namespace pelmor::guestagent
