// The agent's readiness notice: one process-wide signal, raised at most once. The service layer
// waits on it to report the service running; in the console nothing waits.
#pragma once

#include "base/context.h"

namespace pelmor::host {

// Raises the signal; later calls do nothing.
void Ready();
// The signal to wait on: a context that ends once Ready has been called.
base::Context Readied();

}  // namespace pelmor::host
