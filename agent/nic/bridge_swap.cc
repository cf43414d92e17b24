// Swapping the bridge's member for another adapter.
#include "agent/nic/bridge.h"
#include "base/quote.h"

namespace pelmor::nic {

OffloadResult Bridges::SwapMember(const base::Context& ctx, const std::string& bridge_name,
                                  const std::string& to, const Offload& prev) {
  std::vector<Adapter> list = inventory_->adapters();
  const std::vector<StackRow> rows = inventory_->stack();
  const Adapter* bridge = byName(list, bridge_name);
  if (bridge == nullptr || !inventory_->isBridge(*bridge)) {
    return {{}, base::Fail(base::Errorf("no bridge named {}", base::Quote(bridge_name)))};
  }
  const std::string bridge_guid = bridge->guid;
  const Adapter* in = byName(list, to);
  // Having a master disqualifies an adapter, so naming the bridge's present member is refused here
  // too, before anything changes.
  if (in == nullptr || in->filter || inventory_->isBridge(*in) ||
      !masterIn(list, rows, to).empty() || in->name == kTapName || in->tap ||
      !inventory_->isHardware(*in)) {
    return {{},
            base::Fail(base::Errorf("{} is not a standalone physical adapter to swap into {}",
                                    base::Quote(to), bridge_name))};
  }
  // Copied, like bridge_guid, because `list` is reassigned further down and pointers into it would
  // then dangle.
  const Adapter incoming = *in;
  const std::string outgoing = inventory_->Member(bridge_name).name;
  const bool fallback = tool_->Lacks("add");

  OffloadResult result;
  // On this path a failed read or SettingOff ends the swap while the outgoing adapter is still in
  // the bridge.
  if (!fallback) {
    result = offloadOff(ctx, incoming);
    if (!result.status) return result;
  }
  auto failed = [&](base::Error error) {
    return OffloadResult{result.record, base::Fail(std::move(error))};
  };
  // A bridge that holds no member goes straight to the pin.
  if (!outgoing.empty()) {
    if (base::Status removed = bridgeRemove(ctx, outgoing, bridge_guid); !removed) {
      return failed(removed.error());
    }
    if (base::Status left = waitMaster(ctx, outgoing, ""); !left) {
      return failed(base::Wrapf(left.error(), "{} did not leave {}, so {} was not added", outgoing,
                                bridge_name, to));
    }
    // Best effort: the outgoing adapter works without its settings back, and the record is
    // replaced by the incoming adapter's once its settings are read.
    list = inventory_->adapters();
    const Adapter* out = byName(list, outgoing);
    // The GUID decides: with `prev` recorded for {Ethernet} and {Ethernet 2} leaving, nothing is
    // written, so one adapter's values do not land on another.
    if (out != nullptr && out->guid == prev.guid) (void)putBack(ctx, outgoing, prev);
  }
  // Done between the removal and the add, so the bridge already carries the incoming adapter's MAC
  // when that adapter joins. A failure here leaves the bridge without its member.
  if (base::Status pinned = tool_->PinMAC(ctx, bridge_name, incoming.mac); !pinned) {
    return failed(base::Wrapf(pinned.error(), "re-pinning the bridge's MAC to {}'s", to));
  }
  if (!fallback) {
    if (base::Status added = tool_->AddToBridge(ctx, to, bridge_guid); !added) {
      return failed(added.error());
    }
  } else if (base::Status added = shellVerb(ctx, "addtobridge", {to}); !added) {
    return failed(base::Wrapf(added.error(), "Add to Bridge {}", to));
  }
  if (base::Status joined = waitMaster(ctx, to, bridge_name); !joined) {
    return failed(base::Wrapf(joined.error(), "{} did not join {}", to, bridge_name));
  }
  // Up to this point the verb path returns an empty record on failure, as the incoming settings
  // are untouched. Turning them off is followed by another wait, so success means the adapter is
  // under the bridge after that change as well.
  if (fallback) {
    result = offloadOff(ctx, incoming);
    if (!result.status) return result;
    if (base::Status back = waitMaster(ctx, to, bridge_name); !back) {
      return failed(base::Wrapf(back.error(), "{} did not rejoin {} after its offload change", to,
                                bridge_name));
    }
  }
  return result;
}

}  // namespace pelmor::nic
