// The identity of the network the host is on, for the name-service runner: a move to another
// network clears its DNS verdict.
#pragma once

#include <string>

#include "agent/host/core/config.h"
#include "agent/nic/inventory.h"
#include "base/context.h"

namespace pelmor::host {

// "<host CIDR> via <gateway>" of the adapter the guest's bridge stands on; "" when no adapter is
// chosen or its address is unknown.
std::string lanKey(const Config& cfg, const base::Context& ctx, const nic::Inventory& inventory);

}  // namespace pelmor::host
