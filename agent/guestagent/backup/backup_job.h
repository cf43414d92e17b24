// The backup job: one run at a time in the process, started by the host and left to finish
// whatever the host does meanwhile; its report is handed out exactly once.
#pragma once

#include <map>
#include <string>

#include "agent/guestagent/client/records_backup.h"
#include "agent/guestagent/core/executor.h"
#include "agent/guestagent/core/job_slot.h"
#include "agent/guestagent/core/verbs_system.h"
#include "agent/guestfirmware/server.h"
#include "base/error.h"
#include "base/log.h"

namespace pelmor::guestagent::internal {

// Starts a run unless one runs or its report waits (false then). The request is checked first:
// a REST URL, and host fact names that stay one file inside the staging tree.
base::Result<bool> startBackup(Executor& executor, const BackupRequest& request,
                               const base::Logf& log, DaemonJobs& jobs);
// Whether a run is under way, and the finished report, which leaves the slot.
BackupState backupResult();

// The verbs `data.backup` and `data.backup.result`, beside the acts.
guestfirmware::Outcome DataBackup(const VerbCall& call);
guestfirmware::Outcome DataBackupResult(const VerbCall& call);

}  // namespace pelmor::guestagent::internal
