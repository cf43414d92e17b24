/*
 * Turns successive replication states into two kinds of work: adopting the volume's apps once when
 * serving begins, and asking about pending installs until they are settled.
 */
#include "agent/host/apps/app_loop.h"

#include "agent/host/apps/app_ops.h"
#include "agent/host/apps/app_records.h"
#include "agent/host/apps/app_revert.h"

namespace pelmor::host {

bool appLoop::tick(Config& cfg, const base::Context& ctx, const std::shared_ptr<GuestReader>& r,
                   const guestagent::Cluster* cluster, const base::Logf& logf) {
  // An unread state leaves both flags alone, so it does not count as a turn.
  if (cluster == nullptr) return false;
  const bool serving = cluster->Serving();
  const bool turned = serving && !serving_;
  if (turned) {
    auto [vctx, cancel] = base::WithTimeout(ctx, kVolumeAppsRead);
    adoptVolumeApps(cfg, vctx, opsOf<volumeReader>(r), logf);
    cancel();
  }
  // Set whatever the adoption brought, so it is not repeated before the next turn.
  serving_ = serving;
  if (!cluster->primary) {
    undo_settled_ = false;
    return turned;
  }
  if (!undo_settled_) undo_settled_ = undoPending(cfg, ctx, ctx, r, logf);
  return turned;
}

void appLoop::finished(Config& cfg, const api::Directive& d, const api::DirectiveOutcome& o,
                       const base::Logf& logf) {
  adoptInstalledApps(cfg, d, logf, o);
}

}  // namespace pelmor::host
