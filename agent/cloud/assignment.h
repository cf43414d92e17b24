// The tenant and role a node starts with: the controller's answer to its registration, or the
// last one it recorded when the controller cannot be reached.
#pragma once

#include <string>
#include <utility>

#include "agent/cloud/cloud_client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "shared/api/assignment.h"

namespace pelmor::cloud {

// The recorded assignment and whether there is one; a missing file is no error.
base::Result<std::pair<api::Assignment, bool>> LoadAssignment(const std::string& path);
// Records the assignment whole (0644, a missing folder made 0755).
base::Status SaveAssignment(const std::string& path, const api::Assignment& assignment);

// Registers with `client` (none: skipped) under a 5 s bound and records the answer at
// `cache_path` (empty: nothing is recorded or read); else the recorded assignment; else an
// empty tenant with the role of `info`. Never fails; logs each fallback.
api::Assignment Resolve(const base::Context& ctx, CloudClient* client,
                        const std::string& cache_path, const base::Logf& logf,
                        const api::NodeInfo& info);

}  // namespace pelmor::cloud
