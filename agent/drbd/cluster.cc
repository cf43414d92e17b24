/*
 * Asks the recorded peers in turn; with none recorded the answer is false.
 */
#include "agent/drbd/cluster.h"

#include <algorithm>

namespace pelmor::drbd {

bool Cluster::PeerCanTakeOver() const {
  return std::any_of(peers.begin(), peers.end(),
                     [](const PeerState& p) { return p.CanTakeOver(); });
}

}  // namespace pelmor::drbd
