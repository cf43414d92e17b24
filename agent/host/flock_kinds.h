// The controller's flock kinds in the dispatch table: pair, unpair, handover and sync, each run
// on the act lane against the guest client that holds the guest when it runs.
#pragma once

#include "agent/host/doors/dispatch.h"
#include "agent/host/machine/guest_system.h"
#include "agent/host/flock/pair.h"

namespace pelmor::host {

// `rebooter` and `witness` live as long as the table.
void registerFlockKinds(Dispatcher& dsp, GuestRebooter* rebooter, witnessStarter* witness);

}  // namespace pelmor::host
