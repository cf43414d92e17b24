/*
 * Brings the node's app units in line with the manifests on the volume, and stops them again on
 * request. Converge renders every eligible manifest before it touches a unit, then writes the unit
 * files, warms the images, prepares the apps and starts them. Up to the warming, an error it
 * checks ends the whole run; after that, trouble with one app is logged and the others go on,
 * though a failed write of the unit list or the routes still ends it. ConvergeStop works from that
 * unit list, and both hold the same converge lock throughout.
 */
#include "agent/guestagent/converge.h"

#include <algorithm>
#include <set>

#include "agent/guestagent/apps/app_records.h"
#include "agent/guestagent/apps/app_units.h"
#include "agent/guestagent/apps/pod_network.h"
#include "agent/guestagent/core/run_lock.h"
#include "base/strings.h"

namespace pelmor::guestagent {
namespace internal {
namespace {

// Joins the apps' renderings in app order. For a file name or image unit that two apps share, the
// first app's entry stays, while the unit lists keep both entries.
quadlet::Rendered Fold(const std::vector<convergedApp>& apps, bool skipped_too) {
  quadlet::Rendered out;
  for (const convergedApp& app : apps) {
    if (app.skip && !skipped_too) continue;
    out.files.insert(app.r.files.begin(), app.r.files.end());
    out.image_refs.insert(app.r.image_refs.begin(), app.r.image_refs.end());
    auto append = [](std::vector<std::string>& to, const std::vector<std::string>& from) {
      to.insert(to.end(), from.begin(), from.end());
    };
    append(out.units, app.r.units);
    append(out.container_units, app.r.container_units);
    append(out.image_units, app.r.image_units);
  }
  return out;
}

// Takes off the suffix by length alone, so the caller must pass a name that ends with it.
std::string AppOf(std::string_view file) {
  return std::string(file.substr(0, file.size() - kAcceptedSuffix.size()));
}

bool AnyChanged(const convergedApp& app, const std::set<std::string>& changed) {
  return std::any_of(app.r.files.begin(), app.r.files.end(),
                     [&](const auto& file) { return changed.contains(file.first); });
}

}  // namespace

// merged keeps the apps marked skip and started leaves them out, so the two differ only once
// preparation has failed for some app.
quadlet::Rendered merged(const std::vector<convergedApp>& apps) { return Fold(apps, true); }
quadlet::Rendered started(const std::vector<convergedApp>& apps) { return Fold(apps, false); }

// All or nothing: one manifest that cannot be read, parsed, given an address or rendered fails the
// whole call, so the caller never acts on a partial set.
base::Result<std::vector<convergedApp>> renderVolume(Executor& executor, std::string_view live,
                                                     const base::Logf& log) {
  std::vector<std::string> names = manifestNames(executor);
  std::set<std::string> staged;
  // stagedNames gives bare app names; the ending makes them comparable with the file names in
  // names.
  for (const std::string& app : stagedNames(executor)) staged.insert(app + ".json");
  const std::string live_file = std::string(live) + ".json";
  // A live app may have a staged manifest and no accepted one, and would then be missing from
  // names. With a.json and c.json accepted and b live, the list becomes a.json, b.json, c.json.
  if (!live.empty() && staged.contains(live_file) &&
      std::find(names.begin(), names.end(), live_file) == names.end()) {
    names.push_back(live_file);
    std::sort(names.begin(), names.end());
  }
  allocator addresses = newAllocator(executor, log);
  std::vector<convergedApp> apps;
  for (const std::string& file : names) {
    std::string path = std::string(kAppsDir) + "/" + file;
    // A staged app that is not live is left out even if it has an accepted manifest, so its units
    // count as unrendered later on. For the live app a.json.next is read in place of a.json.
    if (staged.contains(file)) {
      if (file != live_file) {
        log("converge: {} has an install that was never accepted; it is NOT being started until "
            "the host undoes it",
            AppOf(file));
        continue;
      }
      path += ".next";
    }
    auto text = executor.ReadFile(path);
    if (!text) return base::Fail(base::Wrapf(text.error(), "converge: read {}", file));
    auto parsed = manifest::Parse(*text);
    if (!parsed)
      return base::Fail(base::Wrapf(parsed.error(), "converge: {} does not parse", file));
    const manifest::Manifest& m = parsed->manifest;
    auto address = addresses.addressFor(m);
    if (!address) return base::Fail(base::Wrapf(address.error(), "converge: {}", m.name));
    auto rendered = quadlet::Render(m, *address);
    if (!rendered) {
      return base::Fail(base::Wrapf(rendered.error(), "converge: {} does not render", file));
    }
    apps.push_back({.name = m.name, .m = m, .r = std::move(*rendered)});
  }
  return apps;
}

}  // namespace internal

namespace {

using namespace internal;

FilesViewEnv filesView(const ConvergeEnv& env) {
  FilesViewEnv view = env.files_view;
  view.log = env.log;
  return view;
}

// The caller must hold the converge lock. Returns the names of the apps that could not be
// prepared; a unit that fails to start is only logged.
base::Result<std::vector<std::string>> ConvergeLocked(const base::Context& ctx, Executor& executor,
                                                      std::string_view live,
                                                      const ConvergeEnv& env) {
  const base::Logf& log = env.log;
  auto rendered = renderVolume(executor, live, log);
  if (!rendered) return base::Fail(rendered.error());
  std::vector<convergedApp>& apps = *rendered;
  // A node whose apps all use the host's network needs no pod pool. The check precedes
  // stopUnrendered and writeUnits, so a missing pool ends the run before either.
  bool wants_pod_network = std::any_of(apps.begin(), apps.end(),
                                       [](const convergedApp& a) { return !a.m.HostNetwork(); });
  if (wants_pod_network) {
    std::string pool = podPool(executor);
    if (pool.empty()) {
      return base::Fail(
          base::Error("converge: an app wants a private network and this node has no pod pool"));
    }
    if (auto network = ensurePodNetwork(ctx, executor, pool, log); !network) {
      return base::Fail(network.error());
    }
  }
  quadlet::Rendered all = merged(apps);
  stopUnrendered(ctx, executor, all, log);
  // The names of the changed files decide below which apps are stopped before their start.
  auto changed = writeUnits(ctx, executor, all);
  if (!changed) return base::Fail(changed.error());
  std::vector<std::string> image_units = all.image_units;
  std::sort(image_units.begin(), image_units.end());
  for (const std::string& unit : image_units) {
    auto ref = all.image_refs.find(unit);
    // An image unit without a recorded reference is still warmed, with an empty image name.
    std::string image = ref == all.image_refs.end() ? "" : ref->second;
    if (auto warmed = warmImage(ctx, executor, unit, image); !warmed) {
      return base::Fail(base::Wrapf(warmed.error(), "converge"));
    }
  }
  std::vector<std::string> skipped;
  for (convergedApp& app : apps) {
    if (auto prepared = env.prepare(ctx, executor, app.m); !prepared) {
      log("converge: {} cannot be prepared ({}); it is NOT being started, the node is serving "
          "what it can",
          app.name, prepared.error().message());
      app.skip = true;
      skipped.push_back(app.name);
    }
  }
  // Written before the first start, so a run cut short while starting still leaves ConvergeStop a
  // list. It includes the units of skipped apps, since all was merged before preparation.
  if (auto recorded = writeUnitList(executor, all); !recorded) {
    return base::Fail(base::Wrapf(recorded.error(), "converge: record started units"));
  }
  if (auto routed = writeRoutes(executor, apps, env.routes_lock); !routed) {
    return base::Fail(routed.error());
  }
  auto run = MakeRunChecked(ctx, executor);
  for (const convergedApp& app : apps) {
    if (app.skip) continue;
    // systemctl start does nothing to a unit that is already active, so an app with changed files
    // must be stopped first to run with them. Unchanged apps keep running.
    if (AnyChanged(app, *changed)) {
      stopApp(ctx, executor, app.r, log);
    }
    for (const std::string& unit : app.r.units) {
      if (auto begun = run("systemctl", {"start", unit}); !begun) {
        log("converge: {} did not start ({}); the node is serving what it can", unit,
            begun.error().message());
      }
    }
  }
  if (auto recorded = writeStarted(executor, started(apps)); !recorded) {
    log("converge: could not record what was started ({}); the next converge will bounce "
        "everything",
        recorded.error().message());
  }
  // The Files app serves the view: once it runs, the view shows what the apps now mount.
  if (std::any_of(apps.begin(), apps.end(),
                  [](const convergedApp& app) { return app.name == "files"; })) {
    if (base::Status shown = refreshFilesView(ctx, executor, filesView(env)); !shown) {
      log("converge: {}; Files shows what it can", shown.error());
    }
  }
  if (all.units.empty()) {
    log("converge: no apps installed on the volume; nothing to start");
  } else {
    log("converge: {} unit(s) started from the volume: {}", all.units.size(),
        base::Join(all.units, " "));
  }
  return skipped;
}

}  // namespace

// The lock lives until the return, so it covers the whole run.
base::Result<std::vector<std::string>> Converge(const base::Context& ctx, Executor& executor,
                                                std::string_view live, const ConvergeEnv& env) {
  auto lock = runLock(ctx, env.converge_lock);
  if (!lock) return base::Fail(base::Wrapf(lock.error(), "converge: lock"));
  return ConvergeLocked(ctx, executor, live, env);
}

base::Status ConvergeStop(const base::Context& ctx, Executor& executor, const ConvergeEnv& env) {
  auto lock = runLock(ctx, env.converge_lock);
  if (!lock) return base::Fail(base::Wrapf(lock.error(), "converge stop: lock"));
  // The view's binds go first, so that no app's area is held busy by them as the apps stop.
  if (base::Status torn = internal::tearDownFilesView(ctx, executor, filesView(env)); !torn) {
    env.log("converge stop: {} (continuing)", torn.error());
  }
  auto units = readUnitList(executor);
  if (!units) {
    // Without a list there is nothing to stop, which counts as success.
    if (units.error().IsNotExist()) return {};
    return base::Fail(base::Wrapf(units.error(), "converge stop: read started units"));
  }
  auto run = MakeRunChecked(ctx, executor);
  // Stops in the reverse of the recorded order: a, b, c are stopped as c, b, a. A unit that fails
  // to stop does not keep the others running, and the call still succeeds.
  for (auto it = units->rbegin(); it != units->rend(); ++it) {
    if (auto stopped = run("systemctl", {"stop", *it}); !stopped) {
      env.log("converge stop: {}: {} (continuing)", *it, stopped.error().message());
    }
  }
  return {};
}

}  // namespace pelmor::guestagent
