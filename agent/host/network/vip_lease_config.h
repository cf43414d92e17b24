// The leaser and the address watch of this machine, made from the configuration at start-up.
#pragma once

#include <memory>

#include "agent/host/network/address_watch.h"
#include "agent/host/core/config.h"
#include "agent/host/network/link_mirror.h"
#include "agent/host/network/vip_lease.h"
#include "agent/nic/inventory.h"

namespace pelmor::host {

// The guest's two links the leaser may silence.
struct GuestLinks {
  SetLink system;   // the link on the bridge or the guest's system device
  SetLink service;  // the service link of the ipvtap layout
};

// None without a state folder or with a service MAC that does not parse. `inventory` outlives
// the leaser; `links` reaches the running guest.
std::unique_ptr<vipLeaser> newVIPLeaser(const Config& cfg, const nic::Inventory& inventory,
                                        std::function<GuestLinks()> links);
// Silences (on) or restores the guest's link that carries the service address; restored on the
// bridge to the state of the bridge's member.
base::Status quietVIP(const Config& cfg, const nic::Inventory& inventory, const GuestLinks& links,
                      const base::Context& ctx, bool on);
// None without a state folder.
std::unique_ptr<addressWatch> newAddressWatch(const Config& cfg);
// Once per start: the fast-NIC advice for the bridge's member.
void checkFastNIC(const Config& cfg, const base::Context& ctx, const nic::Inventory& inventory,
                  notify::Notifier* n, const base::Logf& logf);

}  // namespace pelmor::host
