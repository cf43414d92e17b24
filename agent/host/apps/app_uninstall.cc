/*
 * Carries out directives on one app against the guest. The uninstall and the emptying of the cache
 * first check the payload and the guest's abilities, then read, parse and render the installed
 * manifest, because quiesce needs the rendered unit names to stop the app. After that stop, a
 * failed act must be followed by a converge, or the app would stay down; a successful uninstall
 * goes on to clean up the cached manifest, the images and open alerts instead. keptCopyOf finds
 * what an earlier uninstall left in the ring, and the usage directive only measures.
 */
#include "agent/host/apps/app_uninstall.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/host/apps/app_images.h"
#include "agent/host/apps/app_records.h"
#include "agent/host/apps/app_restore.h"
#include "agent/host/apps/app_snapshots.h"
#include "agent/host/apps/app_times.h"
#include "agent/host/core/beat.h"
#include "agent/host/core/fire_alert.h"
#include "agent/quadlet/quadlet.h"
#include "base/json.h"
#include "base/quote.h"
#include "shared/manifest/manifest.h"
#include "shared/model/cluster.h"

namespace pelmor::host {

notify::Alert uninstallAlert(std::string_view name, std::string_view node) {
  return notify::Alert{
      .key = "app:" + std::string(name),
      .kind = std::string(notify::kResolved),
      .severity = "",
      .title = fmt::format("Pelmor: {} was uninstalled", name),
      .body = fmt::format("{} was uninstalled from machine {}.", name, node),
  };
}

void forgetApp(const Config& cfg, std::string_view name, const base::Logf& logf) {
  // The name becomes part of a path that is removed, so it is checked here whatever the caller
  // did. With no cache folder set, the path would start at the root, as in /notes.json.
  if (cfg.app_cache.empty() || !manifest::ValidName(name)) return;
  const std::string path = cfg.app_cache + "/" + std::string(name) + ".json";
  // A file that is already gone is the wanted result. Another failure is logged and not returned,
  // so callers carry on.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    logf(
        "app uninstall {}: WARNING: could not forget the cached manifest (remove {}: {}); this "
        "node's next start renders it again",
        name, path, std::strerror(errno));
  }
}

base::Result<manifest::SnapshotEntry> keptCopyOf(const Config& cfg, const base::Context& ctx,
                                                 appInstaller& g, std::string_view name) {
  auto* u = dynamic_cast<appUninstaller*>(&g);
  // An empty entry is a successful answer that offers nothing; an error is kept for a read that
  // failed.
  if (u == nullptr || !u->SupportsAppUninstall() || !g.SupportsMembers()) return {};
  base::Result<guestagent::QuorumState> q = g.Status(ctx, cfg.resource.name);
  if (!q) return base::Fail(base::Wrapf(q.error(), "read machine status"));
  if (!model::Serving(*q)) return {};
  base::Result<std::string> installed = g.AppInstalled(ctx, name);
  if (!installed) {
    return base::Fail(base::Wrapf(installed.error(), "read {}'s installed manifest", name));
  }
  // An installed app may still have uninstall members from an earlier removal, but they are not
  // its kept copy.
  if (!installed->empty()) return {};
  base::Result<std::vector<manifest::SnapshotEntry>> members = g.Members(ctx, name);
  if (!members) {
    return base::Fail(base::Wrapf(members.error(),
                                  "read whether {}'s data was kept when it was uninstalled", name));
  }
  manifest::SnapshotEntry kept;
  // A later match overwrites an earlier one, so the newest wins only because the ring is listed
  // oldest first. With uninstall, clock, uninstall, clock the third entry is returned. The trigger
  // is taken from the member's name, and names that do not parse are skipped.
  for (const manifest::SnapshotEntry& e : *members) {
    std::optional<manifest::SnapshotName> n = manifest::ParseSnapshotMember(e.member);
    if (n && n->trigger == manifest::kTriggerUninstall) kept = e;
  }
  return kept;
}

api::DirectiveOutcome applyAppUninstall(const Config& cfg, const base::Context& ctx,
                                        appInstaller& g, notify::Notifier* n,
                                        const base::Logf& logf, const api::Directive& d) {
  auto failed = [&](std::string detail) { return api::Failed(d.id, std::move(detail)); };
  const std::vector<std::string> w = payloadWords(d.payload);
  // The word count is tested before w[0] is read. "notes" asks to keep the data, "notes now" asks
  // to delete it, and any other second word is refused instead of being taken for one of the two.
  if (w.empty() || w.size() > 2 || !manifest::ValidName(w[0]) || (w.size() == 2 && w[1] != "now")) {
    return failed(fmt::format("{} is not an app's name, optionally followed by \"now\"",
                              base::Quote(d.payload)));
  }
  const std::string& name = w[0];
  const bool keep = w.size() == 1;
  auto* u = dynamic_cast<appUninstaller*>(&g);
  if (u == nullptr || !u->SupportsAppUninstall()) {
    return failed("this VM cannot uninstall one app; update the VM first");
  }
  auto [bctx, release] = budget(cfg.beat, ctx, kInstallBudget);
  // Releases the budget on each return below. It refers to the cancel function by reference, so it
  // has to be declared after it.
  struct releaseOnExit {
    base::CancelFunc& f;
    ~releaseOnExit() { f(); }
  } releaser{release};

  base::Result<guestagent::QuorumState> q = g.Status(bctx, cfg.resource.name);
  if (!q) return failed(fmt::format("read machine status: {}", q.error().message()));
  // A node that is not serving stops and removes nothing in the guest; it only drops its cached
  // manifest, so that its next start does not render the app again.
  if (!model::Serving(*q)) {
    forgetApp(cfg, name, logf);
    return api::Done(d.id, name + " forgotten on this machine (not serving)");
  }
  base::Result<std::string> raw = g.AppInstalled(bctx, name);
  if (!raw) {
    return failed(fmt::format("read {}'s installed manifest: {}", name, raw.error().message()));
  }
  const bool installed = !raw->empty();
  // With nothing installed there is nothing to keep, but "now" goes on, because a copy kept by an
  // earlier uninstall may still be there to delete.
  if (!installed && keep) return failed(name + " is not installed here");
  bool keeps = false;
  if (installed) {
    // Parsing and rendering come before the stop, so their failures can return without a converge.
    base::Result<manifest::Parsed> parsed = manifest::Parse(*raw);
    if (!parsed) {
      return failed(fmt::format("{}'s installed manifest does not parse: {}", name,
                                parsed.error().message()));
    }
    base::Result<quadlet::Rendered> rendered = quadlet::Render(parsed->manifest, "");
    if (!rendered) {
      return failed(fmt::format("{}'s installed manifest does not render: {}", name,
                                rendered.error().message()));
    }
    // keep is what was asked for and what the guest is told; keeps is whether there is anything to
    // keep. An app with only a cache mount has keep true and keeps false, and the answer then
    // promises nothing.
    keeps = keep && (parsed->manifest.UsesTier("data") || parsed->manifest.UsesTier("files"));
    // A unit that does not stop is logged and does not end the act. No consistency label is given
    // here, so the result is not used.
    quiesce(bctx, g, rendered->container_units, logf);
  }
  // One reading of the clock serves both the guest's stamp and the date promised in the answer.
  const base::Time at = takenAt(cfg);
  if (base::Status s = u->AppUninstall(bctx, name, keep, at); !s) {
    // What quiesce stopped starts again; bounded apart from the act's own budget, so that a
    // silent guest cannot hold the lane.
    auto [cctx, cancel] = budget(cfg.beat, base::WithoutCancel(ctx), kConvergeAfterUninstall);
    base::Result<std::vector<std::string>> again = g.AppConverge(cctx, "");
    cancel();
    // Both errors go into the answer: the first says why the app is still installed, the second
    // that it may not be running.
    if (!again) {
      return failed(fmt::format("uninstall {}: {}; AND the node could not converge afterwards: {}",
                                name, s.error().message(), again.error().message()));
    }
    return failed(fmt::format("uninstall {}: {}", name, s.error().message()));
  }
  // Only a kept copy was deleted. The manifest text is empty here, so there are no images to drop
  // and no running app to report as gone.
  if (!installed) {
    logf("app uninstall {}: its kept copy deleted", name);
    return api::Done(d.id, "nothing of " + name + " is kept any more");
  }
  // The app is gone from here on, so trouble in the cleanup is logged and does not turn the
  // outcome into a failure.
  forgetApp(cfg, name, logf);
  // Works from the text read before the uninstall, which names the images of the removed version.
  dropSuperseded(bctx, &g, *raw, logf);
  // There are three results: an error is logged, true is logged as told, and false passes without
  // a word.
  if (base::Result<bool> told = g.HassNudge(bctx); !told) {
    logf(
        "app uninstall {}: could not tell Home Assistant to reconsider ({}); it will pick this "
        "up at its next start",
        name, told.error().message());
  } else if (*told) {
    logf("app uninstall {}: Home Assistant was told to reconsider what the node offers", name);
  }
  // Detached from the caller's cancellation, so that the alert can still be resolved when the
  // directive's context has ended.
  fireAlert(base::WithoutCancel(ctx), n, logf, uninstallAlert(name, cfg.node));
  std::string detail = name + " is uninstalled";
  // The promise counts elapsed hours, not calendar days: noon on 1 March in Berlin plus 720 hours
  // is 13:00 summer time on 31 March, and only the day is shown.
  if (keeps) {
    detail += fmt::format(
        "; its data is kept until {}, and installing it again before then brings it back as you "
        "left it",
        dayOf(hostZone(cfg), at + kKeptFor));
  } else if (!keep) {
    detail += ", and its data deleted";
  }
  logf("app uninstall {}: {}", name, detail);
  return api::Done(d.id, detail);
}

api::DirectiveOutcome applyAppCacheEmpty(const Config& cfg, const base::Context& ctx,
                                         appInstaller& g, const base::Logf& logf,
                                         const api::Directive& d) {
  (void)cfg;
  auto failed = [&](std::string detail) { return api::Failed(d.id, std::move(detail)); };
  const std::string& name = d.payload;
  if (!manifest::ValidName(name)) {
    return failed(fmt::format("{} is not an app's name", base::Quote(name)));
  }
  auto* e = dynamic_cast<cacheEmptier*>(&g);
  if (e == nullptr || !e->SupportsEmptyCache()) {
    return failed("this VM cannot empty an app's cache; update the VM first");
  }
  base::Result<std::string> raw = g.AppInstalled(ctx, name);
  if (!raw) {
    return failed(fmt::format("read {}'s installed manifest: {}", name, raw.error().message()));
  }
  if (raw->empty()) return failed(name + " is not installed here");
  base::Result<manifest::Parsed> parsed = manifest::Parse(*raw);
  if (!parsed) {
    return failed(
        fmt::format("{}'s installed manifest does not parse: {}", name, parsed.error().message()));
  }
  // Refused before the stop, so an app without a cache is not interrupted.
  if (!parsed->manifest.UsesTier("cache")) return failed(name + " keeps no cache");
  base::Result<quadlet::Rendered> rendered = quadlet::Render(parsed->manifest, "");
  if (!rendered) {
    return failed(fmt::format("{}'s installed manifest does not render: {}", name,
                              rendered.error().message()));
  }
  quiesce(ctx, g, rendered->container_units, logf);
  // The status is held and not acted on yet, because the converge below has to start the app again
  // whether or not the emptying worked.
  base::Status emptied = e->EmptyCache(ctx, name);
  base::Result<std::vector<std::string>> again = g.AppConverge(ctx, "");
  // A failed start is reported ahead of a failed emptying, since it leaves the app down; the state
  // of the cache is added as true or false.
  if (!again) {
    return failed(fmt::format("start {} again (its cache emptied: {}): {}", name,
                              emptied.has_value() ? "true" : "false", again.error().message()));
  }
  // Reached only after a converge that succeeded, which is why the text can say that the app was
  // started again.
  if (!emptied) {
    return failed(fmt::format("empty {}'s cache: {}; it was started again as it was", name,
                              emptied.error().message()));
  }
  logf("app cache {}: emptied; started again", name);
  return api::Done(d.id, name + "'s cache is empty; it is starting again");
}

api::DirectiveOutcome applyAppUsage(const base::Context& ctx, usageReader* g,
                                    const api::Directive& d) {
  if (d.payload.empty()) return api::Failed(d.id, "no app named");
  if (!manifest::ValidName(d.payload)) {
    return api::Failed(d.id, fmt::format("{} is not an app's name", base::Quote(d.payload)));
  }
  // Comes after the name checks, so a malformed payload gets the same answer whatever the guest
  // can do.
  if (g == nullptr || !g->SupportsUsage()) {
    return api::Failed(d.id, "this VM is too old to measure an app; update the VM first");
  }
  auto [uctx, cancel] = base::WithTimeout(ctx, kUsageRead);
  base::Result<dashboard::AppUsage> usage = g->Usage(uctx, d.payload);
  cancel();
  if (!usage) {
    return api::Failed(d.id, fmt::format("measure {}: {}", d.payload, usage.error().message()));
  }
  base::Result<std::string> text = base::EncodeJson(*usage);
  if (!text) return api::Failed(d.id, text.error().message());
  return api::Done(d.id, std::move(*text));
}

}  // namespace pelmor::host
