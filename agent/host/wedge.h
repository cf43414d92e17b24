// The wedge fixture: a test stalls the observe loop by naming a FIFO that nobody reads yet, and
// watches the watchdog act.
#pragma once

#include "agent/host/core/config.h"
#include "base/log.h"

namespace pelmor::host {

// With WEDGE_FIFO set, blocks until something opens that path for reading (it is never
// created here). Deliberately deaf to contexts: the stall is the point.
void wedgeForTest(const Config& cfg, const base::Logf& logf);

}  // namespace pelmor::host
