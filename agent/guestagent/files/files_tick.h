// The files tick: one run of the files tier's upkeep (versions, expiry of kept copies, room and
// limits, then the view), started by the host every five minutes and collected on a later pass.
#pragma once

#include "agent/guestagent/client/records_data.h"
#include "agent/guestagent/core/executor.h"
#include "agent/guestagent/core/job_slot.h"
#include "agent/guestagent/core/verbs_system.h"
#include "agent/guestagent/files/files_view.h"
#include "agent/guestfirmware/server.h"
#include "base/context.h"
#include "base/time.h"

namespace pelmor::guestagent::internal {

// One tick at `now` (UTC); nothing that fails stops it, each failure is one line of the report.
FilesTickReport filesTick(const base::Context& ctx, Executor& executor, base::Time now);

// Starts a tick, followed by a refresh of the view, unless one runs or its report waits.
bool startFilesTick(Executor& executor, DaemonJobs& jobs, const FilesViewEnv& view);
// Whether a tick runs, and the finished report, which leaves the slot.
FilesTickState filesTickResult();

// The verbs `files.tick` and `files.tick.result`, beside the acts.
guestfirmware::Outcome FilesTickVerb(const VerbCall& call);
guestfirmware::Outcome FilesTickResultVerb(const VerbCall& call);

}  // namespace pelmor::guestagent::internal
