#include "agent/host/apps/app_loop.h"

#include "agent/host/apps/app_ops.h"
#include "agent/host/apps/app_records.h"
#include "agent/host/apps/app_revert.h"

namespace pelmor::host {

void appLoop::tick(Config& cfg, const base::Context& ctx, const std::shared_ptr<GuestReader>& r,
                   const guestagent::Cluster* cluster, const base::Logf& logf) {
  if (cluster == nullptr) return;
  const bool serving = cluster->Serving();
  if (serving && !serving_) {
    auto [vctx, cancel] = base::WithTimeout(ctx, kVolumeAppsRead);
    adoptVolumeApps(cfg, vctx, opsOf<volumeReader>(r), logf);
    cancel();
  }
  serving_ = serving;
  if (!cluster->primary) {
    undo_settled_ = false;
    return;
  }
  if (!undo_settled_) undo_settled_ = undoPending(cfg, ctx, ctx, r, logf);
}

void appLoop::finished(Config& cfg, const api::Directive& d, const api::DirectiveOutcome& o,
                       const base::Logf& logf) {
  adoptInstalledApps(cfg, d, logf, o);
}

}  // namespace pelmor::host
