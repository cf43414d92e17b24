/*
 * Makes, finds and empties the btrfs subvolumes that hold an app's files, one for each tier it
 * uses. Creation goes through makeArea, which leaves an existing area alone and puts a new one in
 * its quota group; ensureAppData uses it to lay out an app, clearCache to replace a deleted cache.
 * cacheAtStart decides from the stored manifest and the group's figures whether to call
 * clearCache. Steps run in order and stop at the first failure, without undoing those already
 * done.
 */
#include "agent/guestagent/apps/app_areas.h"

#include "agent/guestagent/apps/app_records.h"
#include "agent/guestagent/apps/area_group.h"
#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/storage/qgroups.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "shared/manifest/manifest.h"

namespace pelmor::guestagent::internal {

namespace {

std::string areaPath(std::string_view tier, std::string_view app) {
  return fmt::format("{}/{}/{}", kDataVolume, tier, app);
}

bool isTier(std::string_view word) {
  for (std::string_view tier : manifest::kTiers) {
    if (tier == word) return true;
  }
  return false;
}

// The start hook's runner: every failure carries the output part, even an empty one.
RunCheckedFunc startHookRunner(const base::Context& ctx, Executor& executor) {
  // Holds ctx and executor by reference, so the runner must not outlive either.
  return [&ctx, &executor](const std::string& command,
                           const std::vector<std::string>& args) -> base::Status {
    base::RunResult ran = executor.Run(ctx, command, args);
    if (ran.ok()) return {};
    std::string what = command;
    for (const std::string& arg : args) what += " " + arg;
    return base::Fail(
        base::ErrorWithOutput(what, ran.status.error(), ran.output, base::BlankOutput::kKeep));
  };
}

}  // namespace

bool areaExists(const base::Context& ctx, Executor& executor, const std::string& path) {
  base::RunResult shown = executor.Run(ctx, "btrfs", {"subvolume", "show", path});
  // A failed command reads as absent too, so a plain folder at the path is not taken for an area.
  return shown.ok() && !base::TrimSpace(shown.output).empty();
}

base::Status ensureAppData(const base::Context& ctx, Executor& executor, const RunCheckedFunc& run,
                           std::string_view data_dir, const std::vector<std::string>& subdirs) {
  // The app's name comes from the data path and is used again below to place its areas in other
  // tiers.
  auto place = areaOf(data_dir);
  if (!place) return base::Fail(place.error());
  if (auto made = makeArea(ctx, executor, run, std::string(data_dir)); !made) return made;
  for (const std::string& entry : subdirs) {
    // Only the first slash splits: "cache/thumbs" gives the tier "cache" and the folder "thumbs",
    // made inside the app's cache area.
    const size_t slash = entry.find('/');
    const std::string tier = entry.substr(0, slash);
    const std::string dir = slash == std::string::npos ? "" : entry.substr(slash + 1);
    // Entries are checked one by one as they are reached, so areas made for earlier entries remain
    // when a later one is refused.
    if (!isTier(tier)) {
      return base::Fail(base::Errorf("subdir {} names no storage tier", base::Quote(entry)));
    }
    if (auto safe = SafeUnitName(dir); !safe) return safe;
    const std::string area = areaPath(tier, place->app);
    if (auto made = makeArea(ctx, executor, run, area); !made) return made;
    if (auto made = run("mkdir", {"-p", area + "/" + dir}); !made) return made;
  }
  return run("mkdir", {"-p", kAppsDir});
}

base::Status makeArea(const base::Context& ctx, Executor& executor, const RunCheckedFunc& run,
                      const std::string& path) {
  // Makes repeated calls harmless, but an area that exists keeps the group it has.
  if (areaExists(ctx, executor, path)) return {};
  const std::string cleaned = CleanPath(path);
  // Only the parent is made, because btrfs creates the last part itself. The path is cleaned first
  // since a trailing slash would shift the cut: "/a/b/" would give "/a/b" instead of "/a".
  if (auto made = run("mkdir", {"-p", cleaned.substr(0, cleaned.rfind('/'))}); !made) return made;
  // No subvolume is ever made outside its group: a group that cannot be put in place stops here.
  auto group = areaGroup(ctx, executor, path);
  if (!group) return base::Fail(group.error());
  return run("btrfs", {"subvolume", "create", "-i", *group, path});
}

base::Status clearCache(const base::Context& ctx, Executor& executor, const RunCheckedFunc& run,
                        std::string_view app) {
  const std::string area = areaPath("cache", app);
  if (!areaExists(ctx, executor, area)) return {};
  // Listed before the delete, which takes the names with it. If listing fails, the cache is left
  // untouched.
  auto names = executor.ListDir(area);
  if (!names) return base::Fail(base::Wrapf(names.error(), "list {}", area));
  if (auto deleted = run("btrfs", {"subvolume", "delete", area}); !deleted) return deleted;
  if (auto made = makeArea(ctx, executor, run, area); !made) return made;
  // Top-level names come back as empty folders, so an app that expects them finds them at start;
  // anything deeper is gone.
  for (const std::string& name : *names) {
    if (auto made = run("mkdir", {"-p", area + "/" + name}); !made) return made;
  }
  return {};
}

// An empty string means nothing was done; otherwise the text says what was. An error means the
// check or the clearing failed.
base::Result<std::string> cacheAtStart(const base::Context& ctx, Executor& executor,
                                       std::string_view app) {
  if (auto safe = SafeUnitName(app); !safe) return base::Fail(safe.error());
  auto text = executor.ReadFile(ManifestPath(app));
  if (!text) return base::Fail(base::Wrapf(text.error(), "read the running manifest"));
  auto parsed = manifest::Parse(*text);
  if (!parsed) return base::Fail(parsed.error());
  // Another container of a larger app may be using the cache right now.
  const manifest::Manifest& running = parsed->manifest;
  if (!running.UsesTier("cache") || running.containers.size() != 1) return std::string();
  auto tree = readQgroups(ctx, executor);
  if (!tree) return base::Fail(tree.error());
  auto group = tree->groups.find(appQgroup(kDataTierGroup, app));
  // Without a group or a limit there is no shortage to measure.
  if (group == tree->groups.end() || group->second.limit == -1) return std::string();
  const int64_t limit = group->second.limit;
  const int64_t headroom = limit - group->second.referenced;
  // Clears when less than a tenth of the limit is left. With a limit of 1000, 900 in use leaves
  // 100 and the cache stays; 901 leaves 99 and it is emptied. Use above the limit makes the
  // headroom negative and also clears.
  if (headroom >= limit / 10) return std::string();
  if (auto cleared = clearCache(ctx, executor, startHookRunner(ctx, executor), app); !cleared) {
    return base::Fail(cleared.error());
  }
  return std::string("its space is short: emptied its cache");
}

}  // namespace pelmor::guestagent::internal
