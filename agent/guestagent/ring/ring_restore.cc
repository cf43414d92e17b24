/*
 * Replaces an app's live btrfs subvolume with a writable copy of a ring member. restoreMember
 * checks the member, empties the app's cache, settles what an earlier swap left, builds and sweeps
 * the copy under the .restoring name, and hands it to swapIn. The live area is not moved before
 * swapIn, so a failure up to there leaves it in place. The suffixed names beside the area carry
 * the state from one attempt to the next, which is why recoverSwap has to run before a new swap.
 */
#include "agent/guestagent/ring/ring_restore.h"

#include "agent/guestagent/apps/app_areas.h"
#include "agent/guestagent/apps/area_group.h"
#include "agent/guestagent/core/paths.h"
#include "base/quote.h"

namespace pelmor::guestagent::internal {
namespace {

constexpr std::string_view kStagedSuffix = ".restoring";
constexpr std::string_view kAsideSuffix = ".replaced";

// Any ".." refuses the entry, so "cache/a..b" is turned down along with "../x". An empty entry
// would name the copy itself.
bool insideMember(std::string_view entry) {
  return !entry.empty() && entry.find("..") == std::string_view::npos && !entry.starts_with("/");
}

}  // namespace

base::Status recoverSwap(const base::Context& ctx, Executor& executor, const RunCheckedFunc& run,
                         const std::string& area) {
  const std::string aside = area + std::string(kAsideSuffix);
  if (!areaExists(ctx, executor, aside)) return {};
  if (!areaExists(ctx, executor, area)) return run("mv", {"-T", aside, area});
  // swapIn needs the aside name free: mv -T cannot rename a directory over one that is not empty.
  return run("btrfs", {"subvolume", "delete", aside});
}

base::Status swapIn(const base::Context& ctx, Executor& executor, const base::Logf& log,
                    const RunCheckedFunc& run, const std::string& staged, const std::string& area) {
  const std::string aside = area + std::string(kAsideSuffix);
  // -T everywhere: without it a folder found at the target would swallow the subvolume.
  const bool live = areaExists(ctx, executor, area);
  if (live) {
    if (base::Status moved = run("mv", {"-T", area, aside}); !moved) return moved;
  }
  if (base::Status moved = run("mv", {"-T", staged, area}); !moved) {
    if (live) {
      if (base::Status back = run("mv", {"-T", aside, area}); !back) {
        log("restore: could not move {} back after a failed swap: {}", aside, back.error());
      }
    }
    // The caller gets the error of the failed swap even when the move back worked. The staged copy
    // stays behind, and restoreMember deletes it on its next run.
    return moved;
  }
  if (live) {
    // The new data is already live here, so a failed delete is logged and the swap still counts as
    // done.
    if (base::Status deleted = run("btrfs", {"subvolume", "delete", aside}); !deleted) {
      log("restore: left {} behind: {}; the next restore removes it", aside, deleted.error());
    }
  }
  return {};
}

base::Status restoreMember(const base::Context& ctx, Executor& executor, const RingEnv& env,
                           const RunCheckedFunc& run, const SnapshotRequest& request) {
  // Cleaned once: a trailing slash would put the staged copy inside the live area.
  const std::string area = CleanPath(request.data_dir);
  base::Result<AreaPlace> place = areaOf(area);
  // Declared outside the if so that the descriptor from lockRing stays open until the function
  // returns, through the swap.
  base::Result<base::UniqueFd> lock = base::Fail(base::Error("no app"));
  if (place) {
    lock = lockRing(ctx, env, place->app);
    if (!lock) return base::Fail(lock.error());
  }
  if (base::RunResult shown = executor.Run(ctx, "btrfs", {"subvolume", "show", request.path});
      !shown.ok()) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("restore point {} is not a usable subvolume ({}) -- refusing to delete {}",
                    request.path, shown.status.error().message(), request.data_dir),
        {shown.status.error()}));
  }
  // Checked after the member, so when both the restore point and the area are bad, the caller
  // hears about the restore point.
  if (!place) return base::Fail(place.error());
  if (base::Status cleared = clearCache(ctx, executor, run, place->app); !cleared) {
    return base::Fail(base::Wrapf(cleared.error(), "empty {}'s cache", place->app));
  }
  if (base::Status recovered = recoverSwap(ctx, executor, run, area); !recovered) {
    return recovered;
  }
  const std::string staged = area + std::string(kStagedSuffix);
  // A copy left by a stopped attempt has to go first: btrfs given an existing directory as target
  // would put the new snapshot inside it.
  if (executor.Run(ctx, "btrfs", {"subvolume", "show", staged}).ok()) {
    if (base::Status deleted = run("btrfs", {"subvolume", "delete", staged}); !deleted) {
      return deleted;
    }
  }
  // Read after recoverSwap, which may only now have moved the area back under this name.
  base::Result<std::string> group = areaGroup(ctx, executor, area);
  if (!group) return base::Fail(group.error());
  if (base::Status copied =
          run("btrfs", {"subvolume", "snapshot", "-i", *group, request.path, staged});
      !copied) {
    return copied;
  }
  for (const std::string& entry : request.sweep) {
    if (!insideMember(entry)) {
      return base::Fail(
          base::Errorf("data.replace: {} is not a path inside the member", base::Quote(entry)));
    }
    // Resolved inside the copy without following links: the app controls every folder there.
    if (base::Status swept = executor.RemoveBeneath(staged, entry); !swept) {
      return base::Fail(base::Wrapf(swept.error(), "sweep {} from the staged copy", entry));
    }
  }
  return swapIn(ctx, executor, env.log, run, staged, area);
}

}  // namespace pelmor::guestagent::internal
