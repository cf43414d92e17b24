// Which members the ring keeps: the rules that hold restore points worth offering (the newest,
// the last good point before an upset, recent events, recent update points, members an app
// integration keeps a record for, members brought back from a backup) and drop the rest.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/guestagent/core/executor.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "shared/manifest/snapshot.h"

namespace pelmor::guestagent::internal {

// The member paths retention drops at `now`, oldest first. Entries whose names do not read as
// members are neither sorted nor dropped.
std::vector<std::string> RetentionPrune(const std::vector<manifest::SnapshotEntry>& entries,
                                        base::Time now);

// The entry that is to take a "quiet" reason after `member` was evaluated without finding any:
// the first member after the last upset once `member` is 5 hours younger than it, and then at
// most one member a day.
std::optional<manifest::SnapshotEntry> QuietPoint(
    const std::vector<manifest::SnapshotEntry>& entries, std::string_view member);

// Deletes what retention drops among the app's members at `now`; failures are logged.
void pruneRing(const base::Context& ctx, Executor& executor, const base::Logf& log,
               std::string_view app, base::Time now);

}  // namespace pelmor::guestagent::internal
