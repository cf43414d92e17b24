/*
 * Joins two sources into one answer about an app's space: quota group figures read on the spot,
 * and compsize figures kept in a cache. For each area, measure looks up the cached walk, checks it
 * against the subvolume now at that path and notes the path if a new walk is due; tierUsage then
 * combines the areas of a tier with its group. Noted paths go to UsageWalks::Start, whose
 * background task runs walkArea on them in turn and stores each outcome under the mutex. The reply
 * doesn't wait for them, so new figures show up only in a later request.
 */
#include "agent/guestagent/app_usage.h"

#include <chrono>

#include "agent/guestagent/apps/area_group.h"
#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/files/file_versions.h"
#include "agent/guestagent/ring/ring_members.h"
#include "agent/guestagent/storage/qgroups.h"
#include "base/parse_int.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "shared/manifest/snapshot.h"

namespace pelmor::guestagent::internal {
namespace {

using namespace std::chrono_literals;
using dashboard::TierUsage;

// Age counts from the request that started the walk, not from its end: one asked for at 12:00 that
// takes four minutes is due again at 12:10.
constexpr base::Duration kFresh = 10min;
constexpr base::Duration kWalkLimit = 1h;

// What one request knows of an area.
struct Live {
  bool there = false;
  // Also true for an area that isn't there, whose zeros are then known figures; false only when an
  // existing area has no usable walk.
  bool measured = false;
  int64_t disk = 0;
  int64_t files = 0;
};

std::string area(std::string_view tier, std::string_view app) {
  return std::string(kDataVolume) + "/" + std::string(tier) + "/" + std::string(app);
}

// An area whose id can't be read counts as absent, with zeros. For one that exists, being due for
// a walk and having figures are separate matters, so old figures are still shown while their
// replacement is made.
Live measure(const base::Context& ctx, Executor& executor, UsageWalks& walks,
             const std::string& path, base::Time now, std::vector<std::string>& wanted) {
  base::Result<std::string> id = subvolumeID(ctx, executor, path);
  if (!id) return {false, true, 0, 0};
  std::optional<AreaWalk> found = walks.Find(path);
  // A subvolume deleted and made again at the same path has a new id, so figures of the old one
  // are neither shown nor left to age. A failed walk with a matching id is not repeated until it
  // is ten minutes old, which keeps frequent requests from running compsize over and over.
  if (!found || found->root != *id || now - found->at >= kFresh) wanted.push_back(path);
  if (found && found->root == *id && !found->failed) {
    return {true, true, found->disk, found->files};
  }
  return {true, false, 0, 0};
}

// `areas` make up the live use; `extra` counts against the same group but is shown elsewhere, so
// it only lowers the history. With a total of 100, areas of 40 and 10 and an extra of 20, current
// is 50, held is 70 and history is 30.
std::optional<TierUsage> tierUsage(const QgroupTree& tree, int tier_number, std::string_view app,
                                   int64_t members, const std::vector<Live>& areas,
                                   const std::vector<Live>& extra) {
  auto group = tree.groups.find(appQgroup(tier_number, app));
  if (group == tree.groups.end()) return std::nullopt;
  TierUsage usage{
      .total = group->second.referenced, .cap = group->second.limit, .members = members};
  bool any_there = false;
  for (const Live& live : areas) {
    // Leaves before anything is summed, so a reply has either the whole current figure or none,
    // with total and cap filled in either way.
    if (!live.measured) return usage;
    any_there = any_there || live.there;
  }
  for (const Live& live : extra) {
    if (!live.measured) return usage;
  }
  if (!any_there) return usage;
  usage.measured = true;
  int64_t held = 0;
  for (const Live& live : areas) {
    usage.current += live.disk;
    usage.uncompressed += live.files;
  }
  held = usage.current;
  for (const Live& live : extra) held += live.disk;
  // The total is read now but the walks are older, so held can exceed it after files were deleted:
  // a total of 60 against 70 held gives 0, not -10.
  usage.history = std::max<int64_t>(0, usage.total - held);
  return usage;
}

// Counts the names in the ring folder that read as the app's members, sidecars aside.
int64_t memberCount(Executor& executor, std::string_view app) {
  base::Result<std::vector<std::string>> names = executor.ListDir(kRingDir);
  // A ring folder that can't be listed counts as no members rather than failing the whole reply.
  if (!names) return 0;
  int64_t count = 0;
  for (const std::string& name : *names) {
    if (name.ends_with(".json")) continue;
    std::optional<manifest::SnapshotName> parsed = manifest::ParseSnapshotMember(name);
    if (parsed && parsed->app == app) ++count;
  }
  return count;
}

}  // namespace

UsageWalks::UsageWalks(const base::Context& lifetime, Executor& executor, base::Logf log)
    : lifetime_(lifetime), executor_(executor), log_(std::move(log)) {}

UsageWalks::~UsageWalks() = default;

std::optional<AreaWalk> UsageWalks::Find(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = walks_.find(path);
  if (it == walks_.end()) return std::nullopt;
  // A copy, so the caller can read it after the lock is gone while a walk overwrites the entry.
  return it->second;
}

bool UsageWalks::Running() {
  std::lock_guard lock(mutex_);
  return running_;
}

void UsageWalks::Start(std::vector<std::string> paths, base::Time now) {
  std::lock_guard lock(mutex_);
  // Tested and set under one lock, so two requests arriving together can't both start a walk.
  if (running_) return;  // the walk under way covers what it covers; a later request asks again
  running_ = true;
  // The mutex is still held here and walk takes it too, so the task must run on another thread.
  tasks_.Go([this, paths = std::move(paths), now]() mutable { walk(std::move(paths), now); });
}

void UsageWalks::walk(std::vector<std::string> paths, base::Time now) {
  auto [ctx, cancel] = base::WithTimeout(lifetime_, kWalkLimit);
  for (const std::string& path : paths) {
    WalkOutcome outcome = walkArea(ctx, executor_, path, now);
    if (outcome.error) log_("app usage: {}", *outcome.error);
    // Locked only to store the result, never while compsize runs, so Find and Running don't wait
    // for a long walk. Failed outcomes are stored as well and replace earlier figures.
    std::lock_guard lock(mutex_);
    walks_[path] = outcome.walk;
  }
  cancel();
  std::lock_guard lock(mutex_);
  running_ = false;
}

base::Result<std::string> subvolumeID(const base::Context& ctx, Executor& executor,
                                      const std::string& path) {
  base::RunResult ran = executor.Run(ctx, "btrfs", {"inspect-internal", "rootid", path});
  if (!ran.ok()) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("btrfs inspect-internal rootid {}: {}: {}", path, ran.status.error().message(),
                    base::TrimSpace(ran.output)),
        {ran.status.error()}));
  }
  return std::string(base::TrimSpace(ran.output));
}

WalkOutcome walkArea(const base::Context& ctx, Executor& executor, const std::string& path,
                     base::Time at) {
  WalkOutcome outcome;
  outcome.walk.at = at;
  // The id is read before the walk: if the subvolume is replaced in between, the figures are filed
  // under the old id and measure turns them down.
  base::Result<std::string> root = subvolumeID(ctx, executor, path);
  if (!root) {
    outcome.error = root.error();
    return outcome;
  }
  outcome.walk.root = *root;
  // With -b the sizes are plain byte counts that ParseInt64 can read; -x keeps the walk on one
  // file system.
  base::RunResult ran = executor.Run(ctx, "compsize", {"-b", "-x", path});
  for (std::string_view line : base::SplitLines(ran.output)) {
    std::vector<std::string> fields = base::Fields(line);
    // The line wanted has five columns: "TOTAL 50% 4096 8192 12288" gives 4096 on disk and 12288
    // for the files as referenced.
    if (fields.size() != 5 || fields[0] != "TOTAL") continue;
    std::optional<int64_t> disk = base::ParseInt64(fields[2]);
    std::optional<int64_t> files = base::ParseInt64(fields[4]);
    if (!disk || !files) {
      outcome.error = base::Errorf("compsize {}: unreadable total {}", path, base::Quote(line));
      return outcome;
    }
    outcome.walk.disk = *disk;
    outcome.walk.files = *files;
    outcome.walk.failed = false;
    return outcome;
  }
  // With no extents to count there is no TOTAL line; this is a good walk of zero bytes, whatever
  // the exit status.
  if (ran.output.find("No files.") != std::string::npos) {
    outcome.walk.failed = false;
    return outcome;
  }
  outcome.error = base::Error::Wrapping(
      fmt::format("compsize {}: {}: {}", path, ran.ok() ? "no total" : ran.status.error().message(),
                  base::TrimSpace(ran.output)),
      ran.ok() ? std::vector<base::Error>{} : std::vector<base::Error>{ran.status.error()});
  return outcome;
}

base::Result<dashboard::AppUsage> appUsage(const base::Context& ctx, Executor& executor,
                                           UsageWalks& walks, std::string_view app,
                                           base::Time now) {
  // The name becomes part of paths and group lookups below, so it is checked first.
  if (base::Status safe = SafeUnitName(app); !safe) return base::Fail(safe.error());
  base::Result<QgroupTree> tree = readQgroups(ctx, executor);
  if (!tree) return base::Fail(tree.error());
  int64_t versions = 0;
  for (const FileVersion& version : fileVersions(ctx, executor)) {
    if (version.app == app) ++versions;
  }
  std::vector<std::string> wanted;
  const Live data = measure(ctx, executor, walks, area("data", app), now, wanted);
  const Live unversioned = measure(ctx, executor, walks, area("unversioned", app), now, wanted);
  const Live cache = measure(ctx, executor, walks, area("cache", app), now, wanted);
  dashboard::AppUsage usage;
  // The cache area shares the data tier's group, so it is passed as an extra: it is taken off the
  // history without being counted as data.
  usage.data = tierUsage(*tree, kDataTierGroup, app, memberCount(executor, app),
                         {data, unversioned}, {cache});
  const Live files = measure(ctx, executor, walks, area("files", app), now, wanted);
  usage.files = tierUsage(*tree, kFilesTierGroup, app, versions, {files}, {});
  if (cache.there) {
    // The cache has no group figure of its own to report, hence a total of 0 and a cap of -1, the
    // value that stands for no limit.
    usage.cache = TierUsage{.total = 0,
                            .cap = -1,
                            .members = 0,
                            .measured = cache.measured,
                            .current = cache.disk,
                            .uncompressed = cache.files};
  }
  // Stays true even if Start finds a walk running and drops this list, since these figures are
  // still due. It must follow the last measure call, as each may add a path.
  usage.measuring = !wanted.empty();
  if (usage.measuring) walks.Start(std::move(wanted), now);
  return usage;
}

}  // namespace pelmor::guestagent::internal
