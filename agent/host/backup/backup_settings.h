// The household's backup settings through config-set: "backup-dir" (turn the backup on into a
// folder, move it, turn it off), "backup-key-saved" and "backup-adopt" (continue a repository an
// earlier install made, with its key).
#pragma once

#include <string>
#include <utility>

#include "agent/host/core/acts.h"
#include "agent/host/core/config.h"
#include "base/context.h"
#include "base/log.h"
#include "shared/api/directive.h"

namespace pelmor::host {

// "off", or "on, into " and the resolved folder.
std::string backupState(const std::string& folder);

// `handled` is false when the payload does not parse or names another key: the general
// config-set handler then takes the directive. `r` is the guest client (may be null).
std::pair<api::DirectiveOutcome, bool> applyBackupSetting(const Config& cfg,
                                                          const base::Context& ctx,
                                                          const api::Directive& d, GuestReader* r,
                                                          const base::Logf& logf);

// The "backup-dir" step alone, for the folder choice; `check` false skips the folder tests, for
// the way back to a folder that was in use a moment ago after a failed adoption, and for nothing
// else.
api::DirectiveOutcome applyBackupDir(const Config& cfg, const api::Directive& d,
                                     const std::string& value, bool check, const base::Logf& logf);

}  // namespace pelmor::host
