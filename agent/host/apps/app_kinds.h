// The app directives in the dispatcher's kind table.
#pragma once

#include "agent/host/doors/dispatch.h"

namespace pelmor::host {

// "app-install", "app-prewarm", "app-restore", "app-uninstall", "app-cache-empty" (acts) and
// "app-members", "app-usage" (pulls).
void registerAppKinds(Dispatcher& dsp);

}  // namespace pelmor::host
