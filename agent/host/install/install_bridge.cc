/*
 * Chooses an adapter, builds the bridge over it and keeps a record of the adapter's earlier
 * offload setting. The record is written before the build's status is examined, because a build
 * that failed partway may already have changed that setting.
 */
#include "agent/host/install/install_bridge.h"

#include "agent/host/network/bridge_record.h"
#include "agent/host/network/restart_gate.h"
#include "agent/nic/selection.h"
#include "base/quote.h"

namespace pelmor::host {

base::Status buildBridge(const base::Context& ctx, const installRoots& roots, bridgeDeps& d,
                         const base::Logf& say) {
  nic::Selection chosen = nic::Choose(ctx, d.inventory, d.named, "");
  std::string adapter = chosen.dev;
  // A reinstall finds the bridge itself: it is built again over its physical member.
  if (chosen.Usable() && adapter == nic::kBridgeName) {
    adapter = d.inventory.Member(nic::kBridgeName).name;
  }
  // The adapter can be empty even when the choice is usable: the bridge itself was chosen, but no
  // member name was found for it.
  if (!chosen.Usable() || adapter.empty()) {
    return base::Fail(base::Errorf("no network adapter to bridge: {}", chosen.Fix()));
  }
  say("building the network bridge over {} (the network drops for a moment)", adapter);
  const base::OffsetTime at{d.clock.Now(), 0};
  nic::OffloadResult built = d.bridges.BuildBridge(ctx, adapter);
  if (base::Status kept =
          keepBuiltBridge(roots.folder.Join({roots.state, kBridgeRecordName}), built.record, at);
      !kept) {
    // A lost record does not stop the install; the old value goes into the log instead, quoted so
    // that an empty one still shows.
    say("WARNING: could not keep the bridge's record ({}); {}'s checksum offload was {}",
        kept.error(), adapter, base::Quote(built.record.value));
  }
  if (!built.status) {
    return base::Fail(base::Wrapf(built.status.error(), "building the bridge over {}", adapter));
  }
  if (d.disable_stp) {
    if (base::Status s = d.disable_stp(); !s) {
      return base::Fail(base::Wrapf(s.error(), "turning the bridge's spanning tree off"));
    }
    say("the bridge is built; Windows must restart before pelmor can use it");
  }
  return {};
}

}  // namespace pelmor::host
