/*
 * Answers whether at least one peer can take over; with no peers the answer is false.
 */
#include "shared/model/cluster.h"

#include <algorithm>

namespace pelmor::model {

bool Cluster::PeerCanTakeOver() const {
  return std::any_of(peers.begin(), peers.end(),
                     [](const PeerState& p) { return p.CanTakeOver(); });
}

}  // namespace pelmor::model
