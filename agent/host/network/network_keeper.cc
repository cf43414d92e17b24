/*
 * Passes each answer to the copier before the router, and makes the router on demand when no run
 * was started explicitly.
 */
#include "agent/host/network/network_keeper.h"

#include "agent/host/network/network.h"

namespace pelmor::host {

void NetworkKeeper::check(const Config& config, const base::Context& ctx, const base::Logf& logf) {
  convergeNetwork(config, ctx, *substrate_, logf);
  // The repair below dereferences the optional, so it must hold a router by then.
  if (!router_) startRun(config);
  restorePrivateLink(config, ctx, *router_, logf);
  completeNetworkRecord(config, ctx, RecordDeps{*inventory_}, logf);
}

void NetworkKeeper::each(const Config& config, const base::Context& ctx, const VipAnswer& vip,
                         const base::Logf& logf) {
  copier_.tick(config, ctx, vip, logf);
  if (!router_) startRun(config);
  router_->reconcile(ctx, vip, logf);
}

}  // namespace pelmor::host
