// Moving the guest's layer 2 onto another adapter when the one it hangs off has died: the observe
// loop asks the re-parenter whether the parent's physical adapter still has its link; when not,
// and another usable adapter is shown to be on the same network as the recorded LAN, it waits a
// fixed time for the old one to come back, then swaps the bridge's member (or rebuilds the host
// side on the new adapter), restarts the guest, records the new LAN and tells the household.
// Without that proof it never moves on its own and says how to order the move. Also the check
// that a LAN this machine moved to does not collide with its private subnet.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "agent/host/core/config.h"
#include "agent/nic/fingerprint.h"
#include "agent/nic/inventory.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

inline constexpr base::Duration kReparentSameWire = std::chrono::minutes(5);
inline constexpr base::Duration kReparentSameSubnet = std::chrono::minutes(30);

// What the re-parenting reaches beyond the configuration; each outlives the call.
struct ReparentDeps {
  const nic::Inventory& inventory;
  std::string config_file;  // where NIC is set, for the messages
  // The member swap of the product's bridge.
  std::function<base::Status(const base::Context&, const std::string& bridge,
                             const std::string& to)>
      swap;
  // The host side rebuilt to the given network.
  std::function<base::Status(const base::Context&, const nic::Spec&)> rebuild;
  // The guest restarted and rebuilt; none: no guest to restart.
  std::function<base::Status(const base::Context&)> rescue;
  // The current LAN recorded.
  std::function<void(const base::Context&)> record;
};

// The decision's state, one per run of the observe loop.
class reparenter {
 public:
  // The adapter to move onto now ("" for no move) and how its LAN relates to the recorded one.
  std::pair<std::string, nic::Relation> consider(const base::Context& ctx, const Config& cfg,
                                                 base::Time now, const base::Logf& logf,
                                                 const ReparentDeps& deps);

 private:
  void say(const std::string& line, const base::Logf& logf);

  base::Time gone_since_ = base::kZeroTime;
  std::string said_;
};

base::Status reparent(const Config& cfg, const base::Context& ctx, notify::Notifier* n,
                      const std::string& dev, const nic::Relation& relation, const base::Logf& logf,
                      const ReparentDeps& deps);
base::Status rebuildOn(const Config& cfg, const base::Context& ctx, const std::string& dev,
                       const ReparentDeps& deps);
void alertReparent(const base::Context& ctx, notify::Notifier* n, const base::Logf& logf,
                   const std::string& from, const std::string& to, const nic::Relation& relation);
// Raises "subnet" open when something other than this machine's own addresses, routes and links
// uses the private subnet on the LAN it is on now, else resolved.
void checkMovedLAN(const Config& cfg, const base::Context& ctx, nic::AdapterInventory& inventory,
                   notify::Notifier* n, const base::Logf& logf);

}  // namespace pelmor::host
