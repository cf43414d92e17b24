/*
 * Puts one app back to a member of its snapshot ring, with the steps that can fail harmlessly
 * placed first. The member is looked up, its pinned manifest checked and its images fetched while
 * the app still runs; then the app is stopped, an undo point taken, the data replaced, the
 * manifest provisioned and cached, and the units converged. Until the data is replaced, a failure
 * after the stop brings the app up again; from then on a failure leaves it stopped. An app that is
 * not installed is first provisioned empty, to give the data a place.
 */
#include "agent/host/apps/app_restore.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "agent/host/apps/app_images.h"
#include "agent/host/apps/app_records.h"
#include "agent/host/apps/app_room.h"
#include "agent/host/apps/app_snapshots.h"
#include "agent/host/apps/app_times.h"
#include "agent/host/core/beat.h"
#include "agent/quadlet/quadlet.h"
#include "base/quote.h"
#include "shared/manifest/snapshot.h"

namespace pelmor::host {
namespace {

constexpr std::string_view kNothingChanged = "nothing was changed";

// The backup trigger is tested first, so it decides the wording whatever `reinstall` says.
std::string openingWords(std::string_view trigger, bool reinstall) {
  if (trigger == manifest::kTriggerFromBackup) return "restored from the backup, as it was at";
  if (reinstall) return "installed again as it was when uninstalled, at";
  return "undone back to";
}

// True when at least one pinned image is not in `have`. When the list itself is absent each image
// counts as missing, so the caller checks for room rather than assuming the images are there.
bool anyMissing(const quadlet::Rendered& pinned,
                const std::optional<std::vector<std::string>>& have) {
  for (const auto& [unit, ref] : pinned.image_refs) {
    if (!have || std::find(have->begin(), have->end(), ref) == have->end()) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> restoreSweep(const manifest::Manifest& m) {
  if (m.name != "home-assistant") return {};
  for (const manifest::Container& c : m.containers) {
    for (const manifest::Mount& mount : c.mounts) {
      // Both the tier and the path must match: a "/config" mount of another tier is passed over. A
      // data mount with dir "config" gives "config/.HA_RESTORE".
      if (mount.tier == "data" && mount.path == "/config") return {mount.dir + "/.HA_RESTORE"};
    }
  }
  return {};
}

api::DirectiveOutcome applyAppRestore(const Config& cfg, const base::Context& ctx, appInstaller& g,
                                      const base::Logf& logf, const api::Directive& d) {
  auto failed = [&](std::string detail) { return api::Failed(d.id, std::move(detail)); };
  if (d.payload.empty()) return failed("no member named");
  // These abilities are tested before the first call to the guest, so an older one is refused with
  // nothing started.
  if (!g.SupportsMembers() || !g.SupportsImageEnsure() || !g.SupportsSnapshotMember()) {
    return failed("this VM is too old to restore a ring member; update the VM first");
  }
  const std::optional<manifest::SnapshotName> name = manifest::ParseSnapshotMember(d.payload);
  if (!name) return failed(fmt::format("{} is not a ring member's name", base::Quote(d.payload)));
  const std::string& app = name->app;

  auto [bctx, release] = budget(cfg.beat, ctx, kInstallBudget);
  // Releases the budget on every return below. It holds a reference to `release`, which is
  // declared before it and therefore outlives it.
  struct releaseOnExit {
    base::CancelFunc& f;
    ~releaseOnExit() { f(); }
  } releaser{release};

  // Fails; once a running app was stopped, converges it again first and says how that went.
  bool restarting = false;
  // Captures by reference, so it sees `restarting` turn true later on. The converge here runs
  // under the same budget as the restore itself.
  auto stopped = [&](std::string detail) {
    if (!restarting) return failed(std::move(detail));
    base::Result<std::vector<std::string>> again = g.AppConverge(bctx, "");
    if (!again) {
      return failed(fmt::format("{}; AND the app could not be restarted: {}", detail,
                                again.error().message()));
    }
    return failed(detail + " (the app was restarted)");
  };

  base::Result<std::vector<manifest::SnapshotEntry>> members = g.Members(bctx, app);
  if (!members) return failed(fmt::format("read {}'s ring: {}", app, members.error().message()));
  // Points into `members`, which must stay alive and unmodified as long as `target` is used, down
  // to the final message.
  const manifest::SnapshotEntry* target = nullptr;
  for (const manifest::SnapshotEntry& e : *members) {
    // The whole payload has to match. A bare file name can parse as a member's name and still find
    // nothing here.
    if (e.member == d.payload) target = &e;
  }
  if (target == nullptr) {
    return failed(
        fmt::format("{} has no member {} (it may have been pruned)", app, base::Quote(d.payload)));
  }
  // The same bytes are parsed, provisioned and cached, so the cache file equals the member's
  // manifest byte for byte.
  const std::string pinned_raw = target->meta.manifest;
  base::Result<manifest::Parsed> pinned = manifest::Parse(pinned_raw);
  if (!pinned) {
    return failed(
        fmt::format("the member's pinned manifest does not parse: {}", pinned.error().message()));
  }
  const manifest::Manifest& pm = pinned->manifest;
  // The code is provisioned and cached under the member's app: a sidecar pinning another app
  // would put that app's code under this one's name.
  if (pm.name != app) {
    return failed(fmt::format("the member's pinned manifest names {}, not {}; {}",
                              base::Quote(pm.name), base::Quote(app), kNothingChanged));
  }
  // Rendering this early refuses an unusable manifest before the app is touched, and it supplies
  // the image references checked next.
  base::Result<quadlet::Rendered> rendered = quadlet::Render(pm, "");
  if (!rendered) {
    return failed(fmt::format("the member's pinned manifest does not render: {}",
                              rendered.error().message()));
  }

  const priorAppInfo running = priorApp(bctx, g, app, "", logf);
  // Room matters only if something has to be pulled. roomForPull answers with a reason when there
  // is too little, and an empty string lets the restore go on.
  if (anyMissing(*rendered, imageRefs(running.raw))) {
    if (std::string room = roomForPull(cfg, bctx, g, logf, pm); !room.empty()) {
      return failed(fmt::format("{}; {}", room, kNothingChanged));
    }
  }
  // Done while the app is still running, so a failed fetch costs no downtime.
  for (const auto& [unit, ref] : rendered->image_refs) {
    if (base::Status s = g.EnsureImage(bctx, ref); !s) {
      return failed(
          fmt::format("{} is not available on this machine and could not be fetched ({}); {}", ref,
                      s.error().message(), kNothingChanged));
    }
  }
  if (running.present) {
    quiesce(bctx, g, running.rendered.container_units, logf);
    // From here until the data is replaced, failures go through stopped(), which starts the app
    // again.
    restarting = true;
  }

  // One time serves the undo member's name, its record and its event, so the three agree.
  const base::Time at = takenAt(cfg);
  const std::string undo = manifest::SnapshotMember(app, manifest::kTriggerAppUndoBefore, at);
  const tz::Location zone = hostZone(cfg);
  const std::string what =
      target->meta.trigger == manifest::kTriggerFromBackup
          ? "Restored the backup from " + shortTime(zone, target->meta.taken_at)
          : "Undid changes back to " + shortTime(zone, target->meta.taken_at);

  // The ending of later failure messages. It is replaced once an empty app has been provisioned,
  // because "nothing was changed" would then be untrue.
  std::string unchanged(kNothingChanged);
  bool fresh = false;
  const std::string data_dir = appDataDir(app);
  const std::vector<std::string> subdirs = quadlet::Subdirs(pm);
  if (!running.present) {
    base::Result<std::string> installed = g.AppInstalled(bctx, app);
    // A failed read must not pass for "not installed": only an empty answer that was read without
    // error leads to provisioning.
    if (!installed) {
      return failed(fmt::format("read {}'s installed manifest: {}; {}", app,
                                installed.error().message(), kNothingChanged));
    }
    if (installed->empty()) {
      fresh = true;
      if (base::Status s = g.AppProvision(bctx, app, data_dir, subdirs, pinned_raw); !s) {
        return failed(fmt::format("make {}'s place on this machine: {}", app, s.error().message()));
      }
      logf("app restore {}: not installed here; installed empty at {} to restore into", app,
           pm.version);
      unchanged = app + " is installed here but empty and stopped; restore it again to finish";
    }
  }
  // An app just provisioned empty has no data worth an undo point, so returning an uninstalled app
  // skips that step.
  const bool reinstall = fresh && target->meta.trigger == manifest::kTriggerUninstall;
  if (reinstall) {
    unchanged = app +
                " is installed here but empty and stopped; undo \"Uninstalled\" in its History "
                "to finish";
  } else if (base::Status s = takeMember(bctx, g, app, undo, manifest::kTriggerAppUndoBefore,
                                         kQuiesced, eventOf(at, "app-undo", what), at);
             !s) {
    return stopped(fmt::format("take the undo point: {}; {}", s.error().message(), unchanged));
  }
  // Tested before Restore, while the live data is still whole, so the app can be started again.
  if (!g.SupportsRestoreSweep()) {
    return stopped(
        "this node's guest cannot put a point back safely (it predates the restore sweep); " +
        unchanged);
  }
  // This and the later steps use failed() rather than stopped(): the data may be half replaced,
  // and the app must not start on it.
  if (base::Status s = g.Restore(bctx, data_dir, target->member, restoreSweep(pm)); !s) {
    return failed(
        fmt::format("restore the data (the app is left stopped): {}", s.error().message()));
  }
  if (target->meta.trigger == manifest::kTriggerUninstall) {
    // Uninstalling is a separate interface that the guest object may not implement; the cast then
    // gives null and the restore stops with a message.
    auto* u = dynamic_cast<appUninstaller*>(&g);
    if (u == nullptr || !u->SupportsAppUninstall()) {
      return failed(
          "this VM cannot put an uninstalled app's files back (the app is left stopped); update "
          "the VM first");
    }
    if (base::Status s = u->AppReinstate(bctx, app, target->member); !s) {
      return failed(fmt::format("put {}'s files back (the app is left stopped): {}", app,
                                s.error().message()));
    }
  }
  // Runs even for an app provisioned above, and after its files were reinstated, so the pinned
  // manifest is the last one recorded.
  if (base::Status s = g.AppProvision(bctx, app, data_dir, subdirs, pinned_raw); !s) {
    return failed(fmt::format("record the member's manifest (the app is left stopped): {}",
                              s.error().message()));
  }
  // Only a warning, because the data and the guest's manifest are already back; failing now would
  // leave the app stopped.
  if (base::Status s = cacheApp(cfg, app, pinned_raw); !s) {
    logf(
        "app restore {}: WARNING: could not cache the restored manifest ({}); this node reports "
        "the version it undid until it next promotes",
        app, s.error().message());
  }
  if (base::Result<std::vector<std::string>> c = g.AppConverge(bctx, ""); !c) {
    return failed(fmt::format("converge onto the restored member (the app is left stopped): {}",
                              c.error().message()));
  }
  std::string moved = "data only";
  if (fresh) {
    moved = "installed at " + pm.version;
  } else if (!running.version.empty() && running.version != pm.version) {
    moved = fmt::format("code too ({} -> {})", running.version, pm.version);
  }
  const std::string when = longTime(zone, target->meta.taken_at);
  logf("app restore {}: back to {}, {}", app, when, moved);
  // Comes after the converge, when the units no longer need the images of the manifest that ran
  // before.
  dropSuperseded(bctx, &g, running.raw, logf);
  return api::Done(
      d.id, fmt::format("{} {}, {}", openingWords(target->meta.trigger, reinstall), when, moved));
}

}  // namespace pelmor::host
