// The name-service runner's directives in the dispatch table: nesk-claim and nesk-recheck, which
// only this machine's doors may send.
#pragma once

#include "agent/host/doors/dispatch.h"
#include "agent/host/flock/nesk_runner.h"

namespace pelmor::host {

// `runner` (may be null: both kinds then say there is no client) lives as long as the table.
void registerNeskKinds(Dispatcher& dsp, neskRunner* runner);

}  // namespace pelmor::host
