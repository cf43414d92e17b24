// App restore: one app put back to a member of its snapshot ring. The member's data replaces the
// app's live data and, when the member pins another version of the app, its code goes back too;
// an undo point of the current data is taken first.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "agent/host/apps/app_ops.h"
#include "agent/host/core/config.h"
#include "base/context.h"
#include "base/log.h"
#include "shared/api/directive.h"
#include "shared/manifest/manifest.h"

namespace pelmor::host {

// The bound of one install, prewarm or restore.
inline constexpr base::Duration kInstallBudget = std::chrono::seconds(900);

// "app-restore": the payload is the member's full path as "app-members" lists it. The install's
// kept-copy road and the backup restore call it with a directive they build.
api::DirectiveOutcome applyAppRestore(const Config& cfg, const base::Context& ctx, appInstaller& g,
                                      const base::Logf& logf, const api::Directive& d);

// The paths, relative to the data area, that the guest deletes from a restored copy: Home
// Assistant's restore marker in its "/config" data mount, nothing for any other app.
std::vector<std::string> restoreSweep(const manifest::Manifest& m);

}  // namespace pelmor::host
