// backup-folder: the household looks at a folder before moving the backup there (what it holds:
// nothing, this household's backups, or backups made with another key), then switches to it,
// adopting an earlier install's repository with the key the household typed.
#pragma once

#include "agent/host/core/acts.h"
#include "agent/host/core/config.h"
#include "base/context.h"
#include "base/log.h"
#include "shared/api/directive.h"

namespace pelmor::host {

// `r` is the guest client (may be null). The payload's key appears in no log line, outcome or
// error.
api::DirectiveOutcome applyBackupFolder(const Config& cfg, const base::Context& ctx,
                                        const api::Directive& d, GuestReader* r,
                                        const base::Logf& logf);

}  // namespace pelmor::host
