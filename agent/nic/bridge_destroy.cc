// Taking the bridge down at uninstall.
#include "agent/nic/bridge.h"

namespace pelmor::nic {

base::Status Bridges::takeDown(const base::Context& ctx) {
  const std::vector<Adapter> list = inventory_->adapters();
  const Adapter* bridge = byName(list, kBridgeName);
  if (bridge == nullptr || !inventory_->isBridge(*bridge)) return {};
  const std::string member = inventory_->Member(kBridgeName).name;
  const std::string guid = bridge->guid;
  auto left = [&](const std::string& name) -> base::Status {
    base::Status waited = waitMaster(ctx, name, "");
    if (!waited) {
      return base::Fail(base::Wrapf(waited.error(), "{} did not leave {}", name, kBridgeName));
    }
    return {};
  };
  if (tool_->Lacks("destroy")) {
    for (const std::string& name : {member, std::string(kTapName)}) {
      if (name.empty() || !inventory_->IsBridge(kBridgeName)) continue;
      if (base::Status removed = bridgeRemove(ctx, name, guid); !removed) return removed;
      if (base::Status gone = left(name); !gone) return gone;
    }
    // Windows removes a bridge whose last member left, in its own time.
    return pollFor(
        ctx, timing_.last_member_wait, [&] { return !inventory_->IsBridge(kBridgeName); },
        base::Errorf("{} outlived its last member", kBridgeName));
  }
  if (base::Status destroyed = tool_->DestroyBridge(ctx, guid); !destroyed) return destroyed;
  if (!member.empty()) return left(member);
  return {};
}

base::Status Bridges::DestroyBridge(const base::Context& ctx, const Offload& record) {
  if (base::Status down = takeDown(ctx); !down) return down;
  std::vector<base::Error> errors;
  if (record.HasValues()) {
    const std::vector<Adapter> list = inventory_->adapters();
    const Adapter* owner = byGUID(list, record.guid);
    if (owner == nullptr) {
      errors.push_back(base::Errorf("no adapter {} to give its settings back to ({})", record.guid,
                                    record.String()));
    } else if (base::Status back = putBack(ctx, owner->name, record); !back) {
      errors.push_back(back.error());
    }
  }
  // The TAP device goes even when the settings could not be put back: an adapter that was
  // unplugged since the build must not keep the guest link, and its driver, forever.
  const std::vector<Adapter> list = inventory_->adapters();
  if (byName(list, kTapName) != nullptr) {
    if (base::Status removed = tool_->RemoveDevice(ctx, kTapName); !removed) {
      errors.push_back(removed.error());
    }
  }
  return base::Join(errors);
}

}  // namespace pelmor::nic
