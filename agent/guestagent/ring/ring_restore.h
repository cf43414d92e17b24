// Putting a ring member back as an app's live area. A writable copy of the member is made beside
// the live area, swept of what the host wants left out, and swapped in: the live area is moved
// aside first and deleted only after the copy is in place, so that a stop anywhere leaves the old
// data live or a state the next attempt finishes from.
#pragma once

#include "agent/guestagent/client/records_data.h"
#include "agent/guestagent/core/executor.h"
#include "agent/guestagent/ring/ring_env.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::guestagent::internal {

// data.restore and data.replace: `request.path` (the member) becomes `request.data_dir`.
base::Status restoreMember(const base::Context& ctx, Executor& executor, const RingEnv& env,
                           const RunCheckedFunc& run, const SnapshotRequest& request);

// Moves `staged` in at `area`, whose old subvolume goes aside to `area`.replaced until the move
// succeeded; a failed move puts it back. Used by restore and reinstate.
base::Status swapIn(const base::Context& ctx, Executor& executor, const base::Logf& log,
                    const RunCheckedFunc& run, const std::string& staged, const std::string& area);

// What an interrupted swapIn left: only the aside area is moved back; both areas mean the copy
// got in, and the aside one is deleted.
base::Status recoverSwap(const base::Context& ctx, Executor& executor, const RunCheckedFunc& run,
                         const std::string& area);

}  // namespace pelmor::guestagent::internal
