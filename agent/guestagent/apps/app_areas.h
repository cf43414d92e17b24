// The areas of an app on the data volume: one btrfs subvolume per storage tier it uses,
// /var/lib/pelmor/<tier>/<app>, each made inside its app's quota group so that it is charged from
// its first byte; and the cache area's emptying, on request or when the data group runs short.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/guestagent/core/executor.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::guestagent::internal {

// Makes the app's data area (`data_dir`, /var/lib/pelmor/data/<app>) and, for each entry
// <tier>/<dir> of `subdirs` in order, the app's area of that tier and the folder <dir> in it;
// then the records folder. The app is the data area's last element. The first failure stops the
// walk; areas made before it stay.
base::Status ensureAppData(const base::Context& ctx, Executor& executor, const RunCheckedFunc& run,
                           std::string_view data_dir, const std::vector<std::string>& subdirs);

// Whether a subvolume lies at `path`: btrfs calls it one and says something about it.
bool areaExists(const base::Context& ctx, Executor& executor, const std::string& path);

// Makes the area at `path` inside its quota group unless a subvolume is already there; a plain
// folder in its place fails at the create.
base::Status makeArea(const base::Context& ctx, Executor& executor, const RunCheckedFunc& run,
                      const std::string& path);

// Replaces the app's cache area by an empty one in the same group, with its top-level names
// back as empty folders (hidden ones left out). No cache area: nothing to do.
base::Status clearCache(const base::Context& ctx, Executor& executor, const RunCheckedFunc& run,
                        std::string_view app);

// The rule a container's start applies: a single-container app that uses the cache tier and
// whose data group has less than a tenth of its limit left gets its cache emptied. Returns the
// note to log ("" when nothing was done).
base::Result<std::string> cacheAtStart(const base::Context& ctx, Executor& executor,
                                       std::string_view app);

}  // namespace pelmor::guestagent::internal
