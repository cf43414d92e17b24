// What the household does with the backup besides waiting for the night: list the backups,
// restore one app from a night, run one now.
#pragma once

#include <functional>

#include "agent/host/backup/backup_guest.h"
#include "agent/host/core/config.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "shared/api/directive.h"

namespace pelmor::host {

inline constexpr base::Duration kBackupListTimeout = std::chrono::minutes(2);
inline constexpr base::Duration kBackupRestoreBudget = std::chrono::minutes(15);
inline constexpr base::Duration kBackupNowBudget = std::chrono::minutes(90);

// Restores an app's data from a ring member: a directive of kind "app-restore" whose payload is
// the member's name.
using AppRestoreFn =
    std::function<api::DirectiveOutcome(const base::Context& ctx, const api::Directive& d)>;

// Whether `snapshot` is the guest's form of a night: 8 to 64 lower-case hex digits, or "latest".
bool isBackupSnapshot(std::string_view snapshot);

api::DirectiveOutcome applyBackupList(const Config& cfg, const base::Context& ctx,
                                      backupLister& guest, const api::Directive& d);
api::DirectiveOutcome applyBackupRestore(const Config& cfg, const base::Context& ctx,
                                         backupRestorer* guest, const base::Logf& logf,
                                         const api::Directive& d, const AppRestoreFn& app_restore);
// Without the payload "start" it waits for the first end recorded after it was asked.
api::DirectiveOutcome applyBackupNow(const Config& cfg, const base::Context& ctx,
                                     const api::Directive& d, base::Clock& clock);

}  // namespace pelmor::host
