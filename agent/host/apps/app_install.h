// App install and update on the host: fetch the signed manifest, make room and memory, render
// the units, then drive the guest step by step (render, pull record, warm, rollback point, stage,
// converge, health, readiness gate, commit). A failure after staging goes to the revert and
// raises an alert. Also the prewarm, which only readies units and images.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/apps/apps.h"
#include "agent/host/apps/app_ops.h"
#include "agent/host/core/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "shared/api/directive.h"
#include "shared/manifest/manifest.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

inline constexpr base::Duration kHealthGate = apps::kHealthGate;
inline constexpr base::Duration kHealthPoll = std::chrono::seconds(5);
// The clearing of the pull record runs apart from the install's budget.
inline constexpr base::Duration kPullRecordClear = std::chrono::seconds(60);

// "app-install": one or more names separated by white space. `slot` is the held guest client,
// replaced when the channel is re-established during the install.
api::DirectiveOutcome applyAppInstall(const Config& cfg, const base::Context& ctx,
                                      std::shared_ptr<GuestReader> slot, notify::Notifier* n,
                                      const base::Logf& logf, const api::Directive& d);
api::DirectiveOutcome applyOneAppInstall(const Config& cfg, const base::Context& ctx,
                                         std::shared_ptr<GuestReader>& slot, notify::Notifier* n,
                                         const base::Logf& logf, const api::Directive& d);
// "app-prewarm": one app's units rendered and images warmed, on any node.
api::DirectiveOutcome applyAppPrewarm(const Config& cfg, const base::Context& ctx,
                                      std::shared_ptr<GuestReader> slot, const base::Logf& logf,
                                      const api::Directive& d);

struct fetchedManifest {
  std::string raw;
  manifest::Manifest m;
};
// The app's manifest from the catalog, verified against the signed index.
base::Result<fetchedManifest> fetchManifest(const Config& cfg, const base::Context& ctx,
                                            std::string_view name);

// Waits until the guest reports the app healthy, following a re-established channel.
base::Status awaitHealthy(const Config& cfg, const base::Context& ctx,
                          std::shared_ptr<GuestReader>& slot, std::string_view app,
                          const base::Logf& logf, base::Duration gate = kHealthGate,
                          base::Duration poll = kHealthPoll);

// The names `have` holds and `want` lacks, in byte order.
std::vector<std::string> filesToRemove(const std::map<std::string, std::string>& have,
                                       const std::map<std::string, std::string>& want);

// The budget of an install of `size` bytes: 900 s, or the image pull's time-out plus 300 s when
// that is longer; saturated rather than wrapped.
base::Duration installBudgetFor(int64_t size);
// `d`, shortened to what is left of `ctx`'s deadline, and never so long that adding it to the
// clock overflows.
base::Duration withinDeadline(const base::Context& ctx, base::Duration d);

}  // namespace pelmor::host
