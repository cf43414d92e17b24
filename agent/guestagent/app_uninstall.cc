/*
 * Removes an app from the data volume, with or without a kept copy, and puts kept files back into
 * the app's files area. uninstallApp takes the copy first, deletes the app's records, converges so
 * that its units stop, and then deletes its areas and its remaining copies. reinstateApp swaps a
 * snapshot of the kept files in for the live area and then deletes the copy. Areas are looked up
 * before they are deleted or restored, so work that an earlier run finished is passed over.
 */
#include "agent/guestagent/app_uninstall.h"

#include <algorithm>
#include <set>

#include "agent/guestagent/apps/app_areas.h"
#include "agent/guestagent/apps/app_records.h"
#include "agent/guestagent/apps/area_group.h"
#include "agent/guestagent/apps/clean_stop.h"
#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/files/file_versions.h"
#include "agent/guestagent/files/files_view.h"
#include "agent/guestagent/ring/ring_members.h"
#include "agent/guestagent/ring/ring_restore.h"
#include "agent/guestagent/ring/ring_snapshot.h"
#include "agent/guestagent/ring/snapshot_removal.h"
#include "agent/quadlet/quadlet.h"
#include "base/quote.h"
#include "base/strings.h"
#include "shared/manifest/manifest.h"
#include "shared/manifest/snapshot.h"

namespace pelmor::guestagent::internal {
namespace {

// The folders under the data volume that may hold an area of the app; a tier not listed here would
// outlive an uninstall.
constexpr std::string_view kAreaTiers[] = {"data", "files", "cache", "unversioned"};

std::string area(std::string_view tier, std::string_view app) {
  return std::string(kDataVolume) + "/" + std::string(tier) + "/" + std::string(app);
}

// The host stops an app before a keeping uninstall but goes on when the stop fails, so the copy
// is called quiesced only when every container unit reads "inactive" now.
std::string consistencyOf(const base::Context& ctx, Executor& executor,
                          const manifest::Manifest& m) {
  for (const manifest::Container& c : m.containers) {
    base::RunResult state =
        executor.Run(ctx, "systemctl", {"is-active", quadlet::ContainerService(m.name, c.name)});
    // The output is compared, trimmed of its newline, and the exit code is not looked at, since
    // systemctl exits non-zero for an inactive unit. A unit that reads failed or activating makes
    // this a crash copy; an app without containers counts as quiesced.
    if (base::TrimSpace(state.output) != "inactive") return std::string(kCrash);
  }
  return std::string(kQuiesced);
}

// The names in `dir` that read as members of the app, in the folder's order.
std::vector<std::string> membersIn(Executor& executor, std::string_view dir, std::string_view app) {
  std::vector<std::string> paths;
  base::Result<std::vector<std::string>> names = executor.ListDir(std::string(dir));
  // An unreadable or missing folder counts as empty, so callers see no copies rather than an
  // error.
  if (!names) return paths;
  for (const std::string& name : *names) {
    if (name.ends_with(".json")) continue;
    std::optional<manifest::SnapshotName> parsed = manifest::ParseSnapshotMember(name);
    if (parsed && parsed->app == app) paths.push_back(std::string(dir) + "/" + name);
  }
  return paths;
}

base::Status keepCopy(const base::Context& ctx, Executor& executor, const RunCheckedFunc& run,
                      std::string_view app, const std::string& text, base::Time at,
                      std::set<std::string>& kept) {
  base::Result<manifest::Parsed> parsed = manifest::Parse(text);
  if (!parsed) return base::Fail(base::Wrapf(parsed.error(), "{}'s manifest does not parse", app));
  manifest::SnapshotMeta meta;
  meta.app = std::string(app);
  meta.trigger = std::string(manifest::kTriggerUninstall);
  meta.taken_at = at;
  meta.consistency = consistencyOf(ctx, executor, parsed->manifest);
  meta.manifest = text;
  meta.event = manifest::Event{.at = at, .reasons = {{"app-uninstall", "Uninstalled"}}};
  base::Result<std::string> sidecar = base::EncodeJson(meta);
  if (!sidecar) return base::Fail(sidecar.error());
  const bool files = parsed->manifest.UsesTier("files");
  if (!files && !parsed->manifest.UsesTier("data")) return {};
  const std::string member = manifest::SnapshotMember(app, manifest::kTriggerUninstall, at);
  if (base::Status taken = takeSnapshot(ctx, executor, run, area("data", app), member, *sidecar);
      !taken) {
    return base::Fail(base::Wrapf(taken.error(), "keep {}'s data", app));
  }
  // Noted once the snapshot has succeeded; the caller compares these strings with the listed paths
  // to spare the new copies from its deletion.
  kept.insert(member);
  if (!files) return {};
  // Same last element as the data copy, but in the files versions folder, which lets reinstateApp
  // find it from the member's name alone.
  const std::string files_member = filesKept(member);
  base::Status taken = run("mkdir", {"-p", kFilesVersionsDir});
  if (taken) taken = takeSnapshot(ctx, executor, run, area("files", app), files_member, *sidecar);
  if (!taken) return base::Fail(base::Wrapf(taken.error(), "keep {}'s files", app));
  kept.insert(files_member);
  return {};
}

}  // namespace

std::string filesKept(std::string_view path) {
  return std::string(kFilesVersionsDir) + "/" + LastElement(path);
}

std::vector<std::string> appCopies(const base::Context&, Executor& executor, std::string_view app) {
  std::vector<std::string> ring = membersIn(executor, kRingDir, app);
  // Oldest first within the ring; the files versions follow in folder order, whatever their age.
  std::ranges::stable_sort(ring, {}, [](const std::string& path) {
    return manifest::SnapshotMemberTime(path).value_or(base::kZeroTime);
  });
  std::vector<std::string> versions = membersIn(executor, kFilesVersionsDir, app);
  ring.insert(ring.end(), versions.begin(), versions.end());
  return ring;
}

base::Status uninstallApp(const base::Context& ctx, Executor& executor, const RingEnv& env,
                          const RunCheckedFunc& run, const ConvergeAllFunc& converge,
                          std::string_view app, bool keep, base::Time at) {
  if (base::Status safe = SafeUnitName(app); !safe) return safe;
  // A staged record that can be read means an install is under way; the uninstall is refused
  // before anything changes.
  if (executor.ReadFile(appRecord(app, kStagedSuffix))) {
    return base::Fail(
        base::Errorf("an install of {} has not finished; try again once it has", app));
  }
  base::Result<std::string> text = executor.ReadFile(appRecord(app, kAcceptedSuffix));
  if (!text && !text.error().IsNotExist()) {
    return base::Fail(base::Wrapf(text.error(), "read {}'s manifest", app));
  }
  // A missing record is no failure without keep: the run goes on to delete the areas and copies
  // left behind.
  const bool installed = text.has_value();
  std::set<std::string> kept;
  if (keep) {
    if (!installed) return base::Fail(base::Errorf("{} is not installed", app));
    // The copy comes before any deletion, so a failure here leaves the app's records and areas in
    // place.
    if (base::Status taken = keepCopy(ctx, executor, run, app, *text, at, kept); !taken) {
      return taken;
    }
  }
  if (installed) {
    base::Status removed =
        run("rm", {"-f", appRecord(app, kAcceptedSuffix), appRecord(app, kRollbackSuffix)});
    if (removed) removed = run("sync", {"-f", kAppsDir});
    if (!removed) return removed;
    // Converging after the records are gone is what stops the app; the sync before it puts their
    // removal on disk.
    if (base::Status stopped = converge(ctx, executor); !stopped) {
      return base::Fail(base::Wrapf(stopped.error(), "stop {}", app));
    }
    // The record is gone, so the refresh lets go of the app's areas before they are deleted.
    if (base::Status shown = refreshFilesView(ctx, executor, filesViewIn(env.run_dir, env.log));
        !shown) {
      env.log("app.uninstall {}: {}; Files shows what it can", app, shown.error());
    }
  }
  for (std::string_view tier : kAreaTiers) {
    const std::string path = area(tier, app);
    if (!areaExists(ctx, executor, path)) continue;
    if (base::Status deleted = run("btrfs", {"subvolume", "delete", path}); !deleted) {
      return deleted;
    }
  }
  for (const std::string& copy : appCopies(ctx, executor, app)) {
    // After a keeping uninstall this spares just the copies made above; older copies of the app go
    // too.
    if (kept.contains(copy)) continue;
    if (base::Status deleted = deleteSnapshot(run, copy, kKeptCopyFiles); !deleted) return deleted;
  }
  return {};
}

base::Status reinstateApp(const base::Context& ctx, Executor& executor, const RingEnv& env,
                          const RunCheckedFunc& run, std::string_view app,
                          const std::string& member) {
  if (base::Status safe = SafeUnitName(app); !safe) return safe;
  std::optional<manifest::SnapshotName> parsed = manifest::ParseSnapshotMember(LastElement(member));
  if (!parsed || parsed->app != app || parsed->trigger != manifest::kTriggerUninstall) {
    return base::Fail(
        base::Errorf("app.reinstate: {} is not {}'s kept copy", base::Quote(member), app));
  }
  // The source is built from the last element of member alone, so the folder the caller names has
  // no say in what is read. The check above has already refused copies of other apps and snapshots
  // with another trigger.
  const std::string kept = filesKept(member);
  const std::string files_area = area("files", app);
  // An earlier run stopped inside the swap: its aside area goes back or away first, so that
  // makeArea below never stands a fresh empty area in for it.
  if (base::Status recovered = recoverSwap(ctx, executor, run, files_area); !recovered) {
    return recovered;
  }
  if (!areaExists(ctx, executor, kept)) {
    // A run stopped after the copy's deletion leaves only its sidecars to finish.
    if (!executor.ReadFile(kept + ".json")) return {};
    return run("rm", {"-f", kept + ".json", kept + ".app.json"});
  }
  if (base::Status made = makeArea(ctx, executor, run, files_area); !made) return made;
  base::Result<std::string> group = areaGroup(ctx, executor, files_area);
  if (!group) return base::Fail(group.error());
  const std::string staged = files_area + ".restoring";
  // A staged area left by an earlier run goes first: with the target present, btrfs would create
  // the snapshot inside it instead of under this name.
  if (executor.Run(ctx, "btrfs", {"subvolume", "show", staged}).ok()) {
    if (base::Status deleted = run("btrfs", {"subvolume", "delete", staged}); !deleted) {
      return deleted;
    }
  }
  // A snapshot of the copy, not the copy itself, goes live; without -r it is writable, and -i puts
  // it in the area's group.
  if (base::Status copied = run("btrfs", {"subvolume", "snapshot", "-i", *group, kept, staged});
      !copied) {
    return copied;
  }
  if (base::Status swapped = swapIn(ctx, executor, env.log, run, staged, files_area); !swapped) {
    return swapped;
  }
  // Deleted last, so a failure in any step above leaves the copy for another try.
  return deleteSnapshot(run, kept, kKeptCopyFiles);
}

}  // namespace pelmor::guestagent::internal
