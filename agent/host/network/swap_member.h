// The bridge member swap as the host agent runs it: the outgoing member's offload record comes
// from bridge.json and the incoming one's goes back into it, beside the record's own keys; then
// the swap waits for the bridge's network to answer again.
#pragma once

#include <string>

#include "agent/host/network/bridge_record.h"
#include "agent/host/core/config.h"
#include "agent/nic/bridge.h"
#include "agent/nic/inventory.h"
#include "agent/nic/offload.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"

namespace pelmor::host {

// SwapMember with the recorded settings of the outgoing member; whatever the swap turned off is
// written back into bridge.json, also when it failed. Returns the swap's error.
base::Status swapMemberRecorded(const Config& c, const base::Context& ctx, nic::Bridges& bridges,
                                const std::string& bridge, const std::string& to,
                                const base::Logf& logf);

// swapMemberRecorded, then reads the bridge's LAN fingerprint once a second until it has a host
// address and the gateway's MAC or the context ends; success either way once the swap succeeded.
base::Status swapMember(const Config& c, const base::Context& ctx, nic::Bridges& bridges,
                        const nic::Inventory& inventory, const std::string& bridge,
                        const std::string& to, const base::Logf& logf,
                        base::Clock& clock = base::RealClock());

}  // namespace pelmor::host
