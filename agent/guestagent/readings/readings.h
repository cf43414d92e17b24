// The guest's resource readings (sys.resources): memory, load, pressure, the data volume, the
// kernel's warnings and per-app figures, taken through the executor. A reading never fails: a
// source that cannot be read leaves its fields empty.
#pragma once

#include <string>
#include <vector>

#include "agent/guestagent/client/records_resources.h"
#include "agent/guestagent/core/executor.h"
#include "agent/guestagent/core/verbs_system.h"
#include "agent/guestfirmware/server.h"
#include "base/context.h"
#include "shared/telemetry/node_resources.h"

namespace pelmor::guestagent::internal {

// One reading. Apps without a unit, or whose unit is not a safe unit name, get no entry; the
// volume's figures need `data_dir`; `soak` adds the costly walks (du, the snapshot list, the
// quota tree).
telemetry::NodeResources gatherResources(const base::Context& ctx, Executor& executor,
                                         const std::vector<ResourceApp>& apps,
                                         const std::string& data_dir, bool soak);

// The verb sys.resources {ResourcesRequest}; fails only on a payload that does not decode.
guestfirmware::Outcome SysResources(const VerbCall& call);

}  // namespace pelmor::guestagent::internal
