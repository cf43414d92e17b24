// How much room each app takes: its quota groups' figures at once, and what its live areas take
// on disk from walks of their extents that run in the background, one at a time, and stay good
// for ten minutes. A request never waits for a walk.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/guestagent/core/executor.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task_group.h"
#include "base/time.h"
#include "shared/dashboard/records.h"

namespace pelmor::guestagent::internal {

// One area's walk: the subvolume it walked (its id), when the request that started it came, and
// its figures in bytes.
struct AreaWalk {
  std::string root;
  base::Time at = base::kZeroTime;
  int64_t disk = 0;
  int64_t files = 0;
  bool failed = true;
};

// The walk cache of one agent process. Walks run under the context it was made with (the
// daemon's lifetime), so that a stop ends them at once instead of being held up by one; each
// list of areas has an hour.
class UsageWalks {
 public:
  UsageWalks(const base::Context& lifetime, Executor& executor, base::Logf log);
  ~UsageWalks();

  std::optional<AreaWalk> Find(const std::string& path);
  // Starts a walk of `paths` unless one runs; returns at once.
  void Start(std::vector<std::string> paths, base::Time now);
  bool Running();

 private:
  void walk(std::vector<std::string> paths, base::Time now);

  const base::Context lifetime_;
  Executor& executor_;
  const base::Logf log_;
  std::mutex mutex_;
  bool running_ = false;
  std::map<std::string, AreaWalk> walks_;
  base::TaskGroup tasks_;  // last: joined before the members the walk uses go
};

// The storage.usage reply for the app at `now`.
base::Result<dashboard::AppUsage> appUsage(const base::Context& ctx, Executor& executor,
                                           UsageWalks& walks, std::string_view app, base::Time now);

// The trimmed `btrfs inspect-internal rootid` of the path.
base::Result<std::string> subvolumeID(const base::Context& ctx, Executor& executor,
                                      const std::string& path);

// A walk of one area with compsize. A failed walk still carries what it learnt (its root, when
// the id could be read) and says why in `error`.
struct WalkOutcome {
  AreaWalk walk;
  std::optional<base::Error> error;
};
WalkOutcome walkArea(const base::Context& ctx, Executor& executor, const std::string& path,
                     base::Time at);

}  // namespace pelmor::guestagent::internal
