// Building the bridge at install.
#include "agent/nic/bridge.h"
#include "agent/nic/tap.h"
#include "base/quote.h"

namespace pelmor::nic {

OffloadResult Bridges::BuildBridge(const base::Context& ctx, const std::string& member_name) {
  const std::vector<Adapter> list = inventory_->adapters();
  const std::vector<StackRow> rows = inventory_->stack();
  const Adapter* found = byName(list, member_name);
  if (found == nullptr) {
    return {{},
            base::Fail(base::Errorf("no adapter named {} to bridge", base::Quote(member_name)))};
  }
  const Adapter member = *found;
  for (const Adapter& a : list) {
    if (!a.Real() || !inventory_->isBridge(a)) continue;
    // Both tests must pass: a bridge with our name that holds some other adapter falls through to
    // the refusal below, just as a foreign bridge does, so a rerun succeeds only for the same
    // member.
    if (a.name == kBridgeName && masterIn(list, rows, member.name) == kBridgeName) return {};
    return {{},
            base::Fail(base::Errorf(
                "this machine already has a bridge ({}) that is not ours; Windows allows one",
                base::Quote(a.name)))};
  }
  const Adapter* tap_found = tapAdapter(list, rows);
  if (tap_found == nullptr) return {{}, base::Fail(tapAmbiguity(tapCandidates(list, rows)))};
  const Adapter tap = *tap_found;

  const bool fallback = tool_->Lacks("create");
  // Checked before the first change, so a session that cannot run the shell verb is refused with
  // the adapter's settings and the TAP's name untouched.
  if (fallback && tool_->SessionZero()) {
    return {{},
            base::Fail(base::Error(
                "this Windows has no `netsh bridge create`, and builds a bridge only for a "
                "signed-in user: run the installer from your desktop, as an administrator"))};
  }
  OffloadResult result;
  if (!fallback) {
    result = offloadOff(ctx, member);
    if (!result.status) return result;
  }
  // Takes the record from `result` at the moment of the call: on the verb path it stays empty
  // until the member is bridged and its offloads are turned off.
  auto failed = [&](base::Error error) {
    return OffloadResult{result.record, base::Fail(std::move(error))};
  };
  // Needed before bridging, since the shell verb below picks the TAP adapter by kTapName;
  // CreateBridge goes by GUID.
  if (tap.name != kTapName) {
    base::Status named = tool_->Rename(ctx, tap.name, kTapName);
    if (!named) return failed(base::Wrapf(named.error(), "naming the TAP adapter"));
  }
  if (!fallback) {
    base::Status created = tool_->CreateBridge(ctx, member.guid, tap.guid);
    if (!created) return failed(created.error());
  } else {
    base::Status created = shellVerb(ctx, "createbridge", {kTapName, member.name});
    if (!created) return failed(base::Wrapf(created.error(), "Bridge Connections"));
  }
  base::Result<std::string> bridge = waitBridge(ctx, member.name);
  if (!bridge) return failed(bridge.error());
  // Here the settings are read and turned off with the member already bridged, and the second wait
  // holds the MAC pin back until the member is seen under a master again.
  if (fallback) {
    result = offloadOff(ctx, member);
    if (!result.status) return result;
    base::Result<std::string> again = waitBridge(ctx, member.name);
    if (!again) return failed(again.error());
  }
  // The pin goes by the name waitBridge found, so it has to come before the rename.
  base::Status pinned = tool_->PinMAC(ctx, *bridge, member.mac);
  if (!pinned) return failed(base::Wrapf(pinned.error(), "pinning the bridge's MAC"));
  if (*bridge != kBridgeName) {
    base::Status named = tool_->Rename(ctx, *bridge, kBridgeName);
    if (!named) return failed(base::Wrapf(named.error(), "naming the bridge"));
  }
  return result;
}

}  // namespace pelmor::nic
