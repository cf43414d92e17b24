// Install staging: an install or update writes the new manifest beside the accepted one, the
// host tries it live and then commits or discards it. Every step leaves the records folder in a
// state the host can read back with app.pending after a crash or failover:
//   not installed     nothing
//   first install     <app>.json.next, maybe <app>.rollback
//   installed         <app>.json
//   update staged     <app>.json, <app>.json.next, maybe <app>.rollback
#pragma once

#include <string_view>
#include <vector>

#include "agent/guestagent/client/records_app.h"
#include "agent/guestagent/core/executor.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace pelmor::guestagent::internal {

// Makes the app's areas, writes (or removes) the rollback point, then the staged manifest last:
// an interruption leaves nothing staged, or a staged manifest whose rollback point is on disk.
base::Status stageApp(const base::Context& ctx, Executor& executor, const RunCheckedFunc& run,
                      const AppStageRequest& request, const base::Logf& log);
// The staged manifest becomes the accepted one, durably, before the rollback point goes.
base::Status commitApp(const RunCheckedFunc& run, std::string_view app);
// Drops the staged manifest and the rollback point; the accepted manifest stays.
base::Status discardApp(const RunCheckedFunc& run, std::string_view app);
// One entry per staged app, in file-name order.
base::Result<std::vector<PendingInstall>> pendingInstalls(Executor& executor);

}  // namespace pelmor::guestagent::internal
