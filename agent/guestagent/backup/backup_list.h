// The nights a backup repository holds, each with the apps it carries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/guestagent/core/executor.h"
#include "agent/guestagent/core/verbs_system.h"
#include "agent/guestfirmware/server.h"
#include "base/context.h"
#include "base/log.h"
#include "shared/dashboard/records.h"

namespace pelmor::guestagent::internal {

// The data nights, newest first; `own` when a night was filed under `group`. A night whose
// members cannot be read is listed without apps. Never locks the repository, so it may run
// beside a backup.
base::Result<std::vector<dashboard::BackupListing>> listBackups(const base::Context& ctx,
                                                                Executor& executor,
                                                                const std::string& repository,
                                                                const std::string& group,
                                                                const base::Logf& log);

// The apps of a night from the tar of its members folder: every sidecar named after its own app
// and carrying a manifest, by name.
std::vector<dashboard::BackupApp> backupApps(std::string_view archive);

// The verb `data.backup.list`, beside the acts.
guestfirmware::Outcome DataBackupList(const VerbCall& call);

}  // namespace pelmor::guestagent::internal
