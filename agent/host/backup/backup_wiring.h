// The backup's part of the agent's start-up and of its directive table.
#pragma once

#include "agent/host/backup/backup_directives.h"
#include "agent/host/core/config.h"
#include "agent/host/doors/dispatch.h"
#include "base/context.h"
#include "base/log.h"

namespace pelmor::platform {
class AccountInfo;
}

namespace pelmor::host {

// The run-state cells with a fresh store password, Documents seeded from the backup record and
// then read afresh through `docs`. A password that cannot be minted leaves the agent without a
// backup: the store is never served without one.
void makeBackupCells(Config& cfg, platform::AccountInfo& docs, const base::Logf& logf);
// The default folder made, and the record's folder brought in line with BACKUP_DIR.
void prepareBackupFolder(const Config& cfg, const base::Logf& logf);
// Serves the backup folder and the candidate to the guest until `ctx` ends.
void serveBackupFolder(const Config& cfg, const base::Context& ctx, const base::Logf& logf);

// backup-now, backup-list, backup-folder and backup-restore (a night back into the app's ring,
// then the app's restore from it).
void registerBackupKinds(Dispatcher& dsp);

}  // namespace pelmor::host
