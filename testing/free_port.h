// A free TCP port on loopback for a peer a test starts.
#pragma once

#include "base/error.h"

namespace pelmor::testing {

// A port the kernel has just handed out on 127.0.0.1 and let go again, for a server that binds
// it a moment later.
base::Result<int> FreeLoopbackPort();

}  // namespace pelmor::testing
