// The quota mode of the data volume as its kernel reports it ("squota" for simple quotas).
#pragma once

#include <string>

#include "agent/guestagent/core/executor.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::guestagent::internal {

// The trimmed /sys/fs/btrfs/<uuid>/qgroups/mode of the file system on /var/lib/pelmor; fails
// with "findmnt %s: %w: %s", "findmnt %s gave no filesystem uuid: %q" or the read error.
base::Result<std::string> quotaMode(const base::Context& ctx, Executor& executor);

}  // namespace pelmor::guestagent::internal
