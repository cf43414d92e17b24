// The replication state the guest reports for a DRBD resource (the reply of drbd.status). The
// records belong to the DRBD folder, whose status parser fills them; the guest's client and the
// host name them through the guest agent.
#pragma once

#include "agent/drbd/cluster.h"

namespace pelmor::guestagent {

using drbd::Cluster;
using drbd::PeerState;
using drbd::QuorumState;

}  // namespace pelmor::guestagent
