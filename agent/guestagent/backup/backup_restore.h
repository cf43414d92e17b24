// Putting one app's data of one backup night back into its ring as a member, and adopting a
// repository made under another key.
#pragma once

#include <string>

#include "agent/guestagent/core/executor.h"
#include "agent/guestagent/core/verbs_system.h"
#include "agent/guestfirmware/server.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"

namespace pelmor::guestagent::internal {

// A snapshot id of 8 to 64 lower-case hexadecimal digits, or "latest" (the newest data night).
bool IsBackupSnapshotID(std::string_view snapshot);

// The app's data of that night as a new read-only "from-backup" member taken at `now`, with the
// night's sidecar; returns the member's path. A failure past the member's creation removes it.
base::Result<std::string> restoreBackupMember(const base::Context& ctx, Executor& executor,
                                              base::Time now, const std::string& repository,
                                              const std::string& snapshot, const std::string& app,
                                              const base::Logf& log);
base::Result<std::string> RestoreBackupMember(const base::Context& ctx, Executor& executor,
                                              const std::string& repository,
                                              const std::string& snapshot, const std::string& app,
                                              const base::Logf& log);

// Adds the household key to the repository, opened once with `key`; nothing changes when the
// household key opens it already.
base::Status adoptBackup(const base::Context& ctx, Executor& executor,
                         const std::string& repository, const std::string& key,
                         const base::Logf& log);

// The verbs `data.backup.restore` and `data.backup.adopt`, acts.
guestfirmware::Outcome DataBackupRestore(const VerbCall& call);
guestfirmware::Outcome DataBackupAdopt(const VerbCall& call);

}  // namespace pelmor::guestagent::internal
