/*
 * Talks to the guest through its narrow interfaces and turns the answers into what a ring member
 * needs: a rollback target, a consistency label, a time and a JSON sidecar. A caller stops the
 * units with quiesce, turns the result into a label with consistencyAfter and passes that label to
 * takeMember, which reads the running manifest and leaves the rest to takeMemberOf. Nothing is
 * held here between calls. The directive handler at the end only reads, and reports its failures
 * as failed outcomes instead of errors.
 */
#include "agent/host/apps/app_snapshots.h"

#include <fmt/format.h>

#include <chrono>

#include "agent/host/apps/app_records.h"
#include "base/json.h"
#include "base/quote.h"
#include "shared/manifest/manifest.h"

namespace pelmor::host {
namespace {

// Bounds the ring listing alone, on top of whatever limit the caller's context already has.
constexpr base::Duration kMembersRead = std::chrono::seconds(5);

}  // namespace

priorAppInfo priorApp(const base::Context& ctx, appInstaller& g, std::string_view name,
                      std::string_view incoming, const base::Logf& logf) {
  base::Result<std::string> text = g.AppInstalled(ctx, name);
  if (!text) {
    logf("app install: could not read the installed manifest ({}); treating as a fresh install",
         text.error().message());
    return {};
  }
  // An empty text means that nothing is installed. The comparison is on bytes, so the same
  // manifest with different whitespace still counts as a prior version.
  if (text->empty() || *text == incoming) return {};
  base::Result<manifest::Parsed> parsed = manifest::Parse(*text);
  if (!parsed) {
    logf("app install: installed manifest does not parse ({}); no rollback target",
         parsed.error().message());
    return {};
  }
  // Rendering here shows that the old version can still be turned into units, so a target that
  // cannot be restored is dropped before the caller relies on it.
  base::Result<quadlet::Rendered> rendered = quadlet::Render(parsed->manifest, "");
  if (!rendered) {
    logf("app install: installed manifest does not render ({}); no rollback target",
         rendered.error().message());
    return {};
  }
  return priorAppInfo{.present = true,
                      .rendered = std::move(*rendered),
                      .subdirs = quadlet::Subdirs(parsed->manifest),
                      .raw = std::move(*text),
                      .version = parsed->manifest.version};
}

base::Time takenAt(const Config& cfg) {
  return cfg.clock != nullptr ? cfg.clock->Now() : base::RealClock().Now();
}

bool quiesce(const base::Context& ctx, appInstaller& g, const std::vector<std::string>& units,
             const base::Logf& logf) {
  // Stays true for an empty list, so an app without units counts as quiesced.
  bool all = true;
  // For the units web and web2 this stops web2 first and then web.
  for (auto it = units.rbegin(); it != units.rend(); ++it) {
    if (base::Status s = g.AppStop(ctx, *it); !s) {
      logf("app switch: stop {}: {} (continuing)", *it, s.error().message());
      all = false;
    }
  }
  return all;
}

std::string_view consistencyAfter(bool all_stopped) { return all_stopped ? kQuiesced : kCrash; }

manifest::Event eventOf(base::Time at, std::string_view kind, std::string_view what) {
  return manifest::Event{.at = at,
                         .reasons = {manifest::Reason{std::string(kind), std::string(what)}}};
}

base::Status takeMember(const base::Context& ctx, memberTaker& g, std::string_view app,
                        std::string_view member, std::string_view trigger,
                        std::string_view consistency, const std::optional<manifest::Event>& ev,
                        base::Time at) {
  base::Result<std::string> raw = g.AppInstalled(ctx, app);
  if (!raw) return base::Fail(base::Wrapf(raw.error(), "read the running manifest"));
  return takeMemberOf(ctx, g, app, *raw, member, trigger, consistency, ev, at);
}

base::Status takeMemberOf(const base::Context& ctx, memberTaker& g, std::string_view app,
                          std::string_view raw, std::string_view member, std::string_view trigger,
                          std::string_view consistency, const std::optional<manifest::Event>& ev,
                          base::Time at) {
  manifest::SnapshotMeta meta;
  meta.app = std::string(app);
  meta.trigger = std::string(trigger);
  meta.taken_at = at;
  meta.consistency = std::string(consistency);
  meta.manifest = std::string(raw);
  meta.event = ev;
  // Encoded before the guest is asked for anything, so a failure here cannot leave a member
  // without its sidecar.
  base::Result<std::string> sidecar = base::EncodeJson(meta);
  if (!sidecar) return base::Fail(sidecar.error());
  return g.Snapshot(ctx, appDataDir(app), member, *sidecar);
}

api::DirectiveOutcome applyAppMembers(const base::Context& ctx, GuestReader* r,
                                      const api::Directive& d) {
  if (d.payload.empty()) return api::Failed(d.id, "no app named");
  if (!manifest::ValidName(d.payload)) {
    return api::Failed(d.id, fmt::format("{} is not an app's name", base::Quote(d.payload)));
  }
  // A null reader casts to null, so no guest, a guest of another type and a guest without the
  // member verbs all get the same answer.
  auto* g = dynamic_cast<memberTaker*>(r);
  if (g == nullptr || !g->SupportsMembers()) {
    return api::Failed(d.id, "this VM is too old to list an app's history; update the VM first");
  }
  auto [bounded, cancel] = base::WithTimeout(ctx, kMembersRead);
  base::Result<std::vector<manifest::SnapshotEntry>> members = g->Members(bounded, d.payload);
  // Cancelled before the result is looked at, so that the timeout is released on the failing path
  // too.
  cancel();
  if (!members) {
    return api::Failed(d.id,
                       fmt::format("read {}'s history: {}", d.payload, members.error().message()));
  }
  // An empty ring is answered with the JSON literal null and not left to the encoder, so the
  // receiver must take null as a ring without members.
  base::Result<std::string> text = members->empty() ? base::Result<std::string>(std::string("null"))
                                                    : base::EncodeJson(*members);
  if (!text) return api::Failed(d.id, text.error().message());
  return api::Done(d.id, std::move(*text));
}

}  // namespace pelmor::host
