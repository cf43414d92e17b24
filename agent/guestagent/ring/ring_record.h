// Entering a member into the ring: replacing pending starts that never got judged, settling what
// a member overtakes, comparing it with the member before, recording what that comparison found,
// and showing the member to the app's integration. Every decision lands in sidecars.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/guestagent/core/executor.h"
#include "agent/guestagent/ring/ring_env.h"
#include "base/context.h"
#include "base/time.h"
#include "shared/manifest/snapshot.h"

namespace pelmor::guestagent::internal {

// Enters a member just taken with this sidecar, under the app's ring lock; then prunes the
// ring at its "taken_at". Reports nothing: every failure is logged.
void recordMember(const base::Context& ctx, Executor& executor, const RingEnv& env,
                  const std::string& member, manifest::SnapshotMeta meta);

// The steps of recordMember and of the start evaluation; callers hold the ring lock.
struct SettleRequest {
  manifest::SnapshotEntry entry;
  std::vector<manifest::Reason> extra;
  base::Time at = base::kZeroTime;  // the time a new event is stamped with
};

void replacePending(const base::Context& ctx, Executor& executor, const RingEnv& env,
                    const std::string& member, manifest::SnapshotMeta& meta);
void settle(const base::Context& ctx, Executor& executor, const RingEnv& env,
            std::vector<manifest::SnapshotEntry> entries, SettleRequest request);
// The latest entry before `member` that is not pending.
std::optional<manifest::SnapshotEntry> previousEvaluated(
    const std::vector<manifest::SnapshotEntry>& entries, const std::string& member);
// The reasons a comparison of `m` with the member before it found, and the entry they go on.
std::pair<std::vector<manifest::Reason>, manifest::SnapshotEntry> evaluate(
    const base::Context& ctx, Executor& executor, const RingEnv& env,
    const std::vector<manifest::SnapshotEntry>& entries, const manifest::SnapshotEntry& m,
    const manifest::SnapshotEntry& p, const std::vector<manifest::Reason>& extra);
void addReasons(const base::Context& ctx, Executor& executor, const RingEnv& env,
                const std::vector<manifest::Reason>& reasons, manifest::SnapshotEntry target,
                base::Time at);
void sampled(const base::Context& ctx, Executor& executor, const RingEnv& env,
             const std::string& member, const manifest::SnapshotMeta& meta);

// `into` followed by the items of `more` it lacks, in first-seen order.
std::vector<std::string> mergeItems(std::vector<std::string> into,
                                    const std::vector<std::string>& more);

}  // namespace pelmor::guestagent::internal
