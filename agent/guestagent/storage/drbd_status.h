// The guest's answer to drbd.status: the replication state of a DRBD resource, or the fixed view
// of a node that runs alone and so has no DRBD to ask.
#pragma once

#include <string_view>

#include "agent/guestagent/core/executor.h"
#include "base/context.h"
#include "base/error.h"
#include "shared/model/cluster.h"

namespace pelmor::guestagent {

// The verb `drbd.status` {"resource"}: on a lone node its view; otherwise the resource's state
// read from `drbdsetup status --json`, whose failure is answered as the executor gives it. Runs
// beside the acts, so it may read the state in the middle of a change.
base::Result<model::Cluster> DrbdStatus(const base::Context& ctx, Executor& executor,
                                        std::string_view payload);

namespace internal {

// A lone node is primary exactly while its chain of serving units is active, and is otherwise
// always quorate and up to date on its own disk, with no peers.
model::Cluster loneCluster(const base::Context& ctx, Executor& executor);

}  // namespace internal

}  // namespace pelmor::guestagent
