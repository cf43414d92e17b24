/*
 * Tells whether at least one peer can take over; an empty peer list gives false.
 */
#include "agent/guestagent/records_cluster.h"

#include <algorithm>

namespace pelmor::guestagent {

bool Cluster::PeerCanTakeOver() const {
  return std::any_of(peers.begin(), peers.end(),
                     [](const PeerState& p) { return p.CanTakeOver(); });
}

}  // namespace pelmor::guestagent
