// Taking a ring member, and rewriting a member's sidecar: the two ways the ring writes.
#pragma once

#include <string>
#include <string_view>

#include "agent/guestagent/core/executor.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "shared/manifest/snapshot.h"

namespace pelmor::guestagent::internal {

// A read-only snapshot of `data_dir` at `member`, charged to the area's quota group, with
// `sidecar` beside it (none when empty, so that listing never offers it). An existing member is
// never replaced: "snapshot %s already exists -- refusing to replace a ring member". A sidecar
// that cannot be written takes the member away again. `run` words the commands' failures; the
// existence test asks the executor directly.
base::Status takeSnapshot(const base::Context& ctx, Executor& executor, const RunCheckedFunc& run,
                          const std::string& data_dir, const std::string& member,
                          std::string_view sidecar);

// Replaces the member's sidecar whole and flushes it, so that a reader, in this process or
// another, sees the old text or the new. `note` names the change in the log lines. False (and a
// log line) when it could not.
bool writeMeta(const base::Context& ctx, Executor& executor, const base::Logf& log,
               const std::string& member, std::string_view note,
               const manifest::SnapshotMeta& meta);

}  // namespace pelmor::guestagent::internal
