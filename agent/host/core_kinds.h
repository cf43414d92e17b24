// The kinds the agent answers itself, before any subsystem registers its own.
#pragma once

#include "agent/host/doors/dispatch.h"

namespace pelmor::host {

// The table with the kinds this core answers itself: status, alert-dismiss, stop and wish.
Dispatcher coreDispatcher(notify::Notifier* n, base::Logf logf);

}  // namespace pelmor::host
