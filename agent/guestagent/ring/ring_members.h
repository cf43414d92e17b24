// Reading an app's snapshot ring: the members the guest can offer, each with its sidecar.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/guestagent/core/executor.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "shared/manifest/snapshot.h"

namespace pelmor::guestagent::internal {

// /var/lib/pelmor/data/.snapshots, where every app's members and their sidecars lie.
inline constexpr char kRingDir[] = "/var/lib/pelmor/data/.snapshots";

// The app's members, oldest first by the time in their names, each with its sidecar and
// whether its app record (".app.json") is beside it. A member whose sidecar cannot be read or
// decoded is left out with a log line; a missing ring folder gives none. Fails only for an
// unsafe app name.
base::Result<std::vector<manifest::SnapshotEntry>> listMembers(const base::Context& ctx,
                                                               Executor& executor,
                                                               std::string_view app,
                                                               const base::Logf& log);

}  // namespace pelmor::guestagent::internal
