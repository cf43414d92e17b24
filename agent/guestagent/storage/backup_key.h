// The household's backup key: the one secret that opens every backup repository of the
// household, kept on the replicated data volume so that whichever machine mounts the volume
// holds the same key. Minted once, the first time it is asked for on a mounted volume.
#pragma once

#include <mutex>
#include <string>

#include "agent/guestagent/client/records_backup.h"
#include "agent/guestagent/core/executor.h"
#include "agent/guestagent/core/verbs_system.h"
#include "agent/guestfirmware/server.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace pelmor::guestagent::internal {

inline constexpr char kBackupKeyPath[] = "/var/lib/pelmor/.backup-key";
inline constexpr char kBackupKeySavedPath[] = "/var/lib/pelmor/.backup-key-saved";

// Held for the whole of every read or mint of the key in this process. Other processes (the
// primary-storage start beside the daemon) are kept apart by the mint's link, which never
// replaces a key that is in place.
inline std::mutex backupKeyMu;

// The key text, minted when the volume has none.
base::Result<std::string> backupKey(const base::Context& ctx, Executor& executor,
                                    const base::Logf& log);

// The key and whether the household has confirmed it keeps a copy; `mark_saved` records that
// confirmation first.
base::Result<BackupKey> backupKeyState(const base::Context& ctx, Executor& executor,
                                       const base::Logf& log, bool mark_saved);

// The verb `data.backup.key` {"saved"}: the key and its saved mark; beside the acts.
guestfirmware::Outcome DataBackupKey(const VerbCall& call);

}  // namespace pelmor::guestagent::internal
