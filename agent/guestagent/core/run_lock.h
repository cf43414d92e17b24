// Lock files under the run folder that keep converges, and the routes table's writers, from
// overlapping, between the agent's server and its one-shot commands alike.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace pelmor::guestagent::internal {

// The lock on `path` (its folder made 0755 when missing), held until the descriptor closes; the
// wait ends with the context's error.
base::Result<base::UniqueFd> runLock(const base::Context& ctx, const std::string& path);

}  // namespace pelmor::guestagent::internal
