// The bridge that joins the guest's TAP adapter with the PC's adapter on the home LAN: built at
// install, its member swapped when the guest moves to another adapter, taken down at uninstall.
// Each operation stops at the first failing step and leaves what it changed; the Offload record
// returned beside an error says which settings were turned off so that they can be put back.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/nic/adapter.h"
#include "agent/nic/inventory.h"
#include "agent/nic/link_tool.h"
#include "agent/nic/offload.h"
#include "agent/nic/shell_verb.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::nic {

// How long the bridge operations wait for Windows to catch up.
struct BridgeTiming {
  base::Duration poll = std::chrono::seconds(1);
  base::Duration bridge_wait = std::chrono::seconds(60);       // the member under a new bridge
  base::Duration master_wait = std::chrono::seconds(30);       // an adapter under the wanted master
  base::Duration last_member_wait = std::chrono::seconds(30);  // a bridge gone after its members
  base::Duration verb_bound = kVerbBound;
};

// An Offload record beside the operation's outcome.
struct OffloadResult {
  Offload record;
  base::Status status;
};

class Bridges {
 public:
  // `inventory`, `tool` and `clock` outlive this. Made once per process: it owns the tasks of
  // Network Connections verbs that outlive their callers.
  Bridges(const Inventory& inventory, LinkTool& tool, base::Clock& clock = base::RealClock(),
          BridgeTiming timing = {});

  // Builds kBridgeName over the member and the TAP adapter; a bridge that already holds the
  // member is left as it is (the empty record and success).
  OffloadResult BuildBridge(const base::Context& ctx, const std::string& member);
  // Takes the bridge down, puts the recorded settings back and removes the TAP device.
  base::Status DestroyBridge(const base::Context& ctx, const Offload& record);
  // Makes `to` the bridge's member in place of the present one, whose settings `prev` holds;
  // the result is the incoming adapter's record.
  OffloadResult SwapMember(const base::Context& ctx, const std::string& bridge,
                           const std::string& to, const Offload& prev);
  base::Result<std::shared_ptr<LinkChangeQueue>> LinkChanges() {
    return inventory_->platform().LinkChanges();
  }

  // Steps the operations share.
  OffloadResult offloadOff(const base::Context& ctx, const Adapter& adapter);
  base::Result<std::string> readSetting(const base::Context& ctx, const std::string& name,
                                        const std::string& keyword);
  base::Status putBack(const base::Context& ctx, const std::string& name, const Offload& record);
  base::Status bridgeRemove(const base::Context& ctx, const std::string& member,
                            const std::string& bridge_guid);
  // Until the adapter's master is `wanted` ("" for none).
  base::Status waitMaster(const base::Context& ctx, const std::string& name,
                          const std::string& wanted);
  // Until the member has a master; its name.
  base::Result<std::string> waitBridge(const base::Context& ctx, const std::string& member);
  base::Status shellVerb(const base::Context& ctx, const std::string& verb,
                         const std::vector<std::string>& names) {
    return verbs_.Run(ctx, verb, names);
  }

 private:
  // Calls `check` at the poll rhythm until it answers true, the wait passes (`late`) or the
  // context ends (its error).
  base::Status pollFor(const base::Context& ctx, base::Duration wait,
                       const std::function<bool()>& check, const base::Error& late);
  // Step 1 of DestroyBridge: the bridge down, whichever way this Windows offers.
  base::Status takeDown(const base::Context& ctx);

  const Inventory* inventory_;
  LinkTool* tool_;
  base::Clock* clock_;
  BridgeTiming timing_;
  ShellVerbs verbs_;  // last: its running verbs are joined first
};

}  // namespace pelmor::nic
