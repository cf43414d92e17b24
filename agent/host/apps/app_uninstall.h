// Directives that act on one installed app: its uninstall (with or without a kept copy), the
// emptying of its cache tier and the reading of its space use; and the two small operations that
// go with them, the forgetting of its cached manifest and the finding of its kept copy.
#pragma once

#include <chrono>
#include <string_view>

#include "agent/host/apps/app_ops.h"
#include "agent/host/core/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "shared/api/directive.h"
#include "shared/manifest/snapshot.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

inline constexpr base::Duration kKeptFor = std::chrono::hours(720);
inline constexpr base::Duration kUsageRead = std::chrono::seconds(5);
// The converge after a failed uninstall runs apart from the act's budget, within the revert's.
inline constexpr base::Duration kConvergeAfterUninstall = std::chrono::seconds(180);

api::DirectiveOutcome applyAppUninstall(const Config& cfg, const base::Context& ctx,
                                        appInstaller& g, notify::Notifier* n,
                                        const base::Logf& logf, const api::Directive& d);
api::DirectiveOutcome applyAppCacheEmpty(const Config& cfg, const base::Context& ctx,
                                         appInstaller& g, const base::Logf& logf,
                                         const api::Directive& d);
// `g` may be null or lack the set: then the guest cannot measure.
api::DirectiveOutcome applyAppUsage(const base::Context& ctx, usageReader* g,
                                    const api::Directive& d);
void forgetApp(const Config& cfg, std::string_view name, const base::Logf& logf);
// The newest "uninstall" member of an app that is not installed; an empty entry when there is
// none or it cannot be judged (an old guest, a node that is not serving).
base::Result<manifest::SnapshotEntry> keptCopyOf(const Config& cfg, const base::Context& ctx,
                                                 appInstaller& g, std::string_view name);

// The alert that ends any open alert about an uninstalled app.
notify::Alert uninstallAlert(std::string_view name, std::string_view node);

}  // namespace pelmor::host
