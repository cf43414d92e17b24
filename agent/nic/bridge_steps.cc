// The steps that building, swapping and taking down the bridge share.
#include "agent/nic/bridge.h"

namespace pelmor::nic {

Bridges::Bridges(const Inventory& inventory, LinkTool& tool, base::Clock& clock,
                 BridgeTiming timing)
    : inventory_(&inventory),
      tool_(&tool),
      clock_(&clock),
      timing_(timing),
      verbs_(tool, timing.verb_bound) {}

base::Result<std::string> Bridges::readSetting(const base::Context& ctx, const std::string& name,
                                               const std::string& keyword) {
  base::Result<std::string> value = tool_->ReadSetting(ctx, name, keyword);
  if (!value) return base::Fail(base::Wrapf(value.error(), "reading {} on {}", keyword, name));
  return value;
}

// Reads all three settings before turning one off, so a failed read leaves the adapter as it was
// and returns an empty record.
OffloadResult Bridges::offloadOff(const base::Context& ctx, const Adapter& adapter) {
  Offload record{.guid = adapter.guid, .keyword = kChecksumKeyword};
  std::string* fields[] = {&record.value, &record.rsc4, &record.rsc6};
  const char* keywords[] = {kChecksumKeyword, kRsc4Keyword, kRsc6Keyword};
  for (int i = 0; i < 3; ++i) {
    base::Result<std::string> value = readSetting(ctx, adapter.name, keywords[i]);
    if (!value) return {Offload{}, base::Fail(value.error())};
    *fields[i] = *value;
  }
  // A GUID and a keyword alone are nothing to restore, so an adapter with none of the settings
  // gets a wholly empty record.
  if (!record.HasValues()) return {Offload{}, {}};
  for (const auto& [keyword, value] : record.Settings()) {
    // An absent setting reads as empty and "0" is off already; the "0" still stays in the record.
    // Values "0", "0" and "1" lead to one SettingOff, for the third keyword.
    if (value.empty() || value == "0") continue;
    base::Status off = tool_->SettingOff(ctx, adapter.name, keyword);
    // The record goes back whole, including settings not reached yet; putting those back writes
    // the value they already have.
    if (!off) {
      return {record,
              base::Fail(base::Wrapf(off.error(), "turning {} off on {}", keyword, adapter.name))};
    }
  }
  return {record, {}};
}

base::Status Bridges::putBack(const base::Context& ctx, const std::string& name,
                              const Offload& record) {
  for (const auto& [keyword, value] : record.Settings()) {
    // Empty means the adapter had no such setting, so nothing is written; a recorded "0" is
    // written.
    if (value.empty()) continue;
    base::Status set = tool_->SetSetting(ctx, name, keyword, value);
    if (!set) {
      return base::Fail(
          base::Wrapf(set.error(), "putting {} back to {} on {}", keyword, value, name));
    }
  }
  return {};
}

base::Status Bridges::bridgeRemove(const base::Context& ctx, const std::string& member,
                                   const std::string& bridge_guid) {
  // The shell verb gets the member's name alone; bridge_guid matters only to the direct command.
  if (tool_->Lacks("remove")) {
    base::Status removed = shellVerb(ctx, "removefrombridge", {member});
    if (!removed) return base::Fail(base::Wrapf(removed.error(), "Remove from Bridge {}", member));
    return {};
  }
  return tool_->RemoveFromBridge(ctx, member, bridge_guid);
}

base::Status Bridges::pollFor(const base::Context& ctx, base::Duration wait,
                              const std::function<bool()>& check, const base::Error& late) {
  const base::SteadyTime deadline = clock_->SteadyNow() + wait;
  // The check comes before the deadline test, so it runs at least once even with a zero wait, and
  // once more at the deadline. With a 60 s wait, a 1 s poll and checks that take no time, that is
  // 61 checks and 60 sleeps. A context that has already ended returns its error before the check
  // is tried.
  while (true) {
    if (ctx.Done()) return ctx.Err();
    if (check()) return {};
    if (clock_->SteadyNow() >= deadline) return base::Fail(late);
    if (!clock_->Sleep(ctx, timing_.poll)) return ctx.Err();
  }
}

base::Status Bridges::waitMaster(const base::Context& ctx, const std::string& name,
                                 const std::string& wanted) {
  return pollFor(
      ctx, timing_.master_wait, [&] { return inventory_->master(name) == wanted; },
      base::Error("not within 30 s"));
}

base::Result<std::string> Bridges::waitBridge(const base::Context& ctx, const std::string& member) {
  std::string bridge;
  base::Status waited = pollFor(
      ctx, timing_.bridge_wait,
      [&] {
        // Overwritten at each poll, so the name returned is the one that ended the wait.
        bridge = inventory_->master(member);
        return !bridge.empty();
      },
      base::Error("the bridge was created, but no bridge holds the member a minute later"));
  if (!waited) return base::Fail(waited.error());
  return bridge;
}

}  // namespace pelmor::nic
