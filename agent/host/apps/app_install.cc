/*
 * Carries an app install or update from directive to outcome. applyAppInstall splits the payload
 * into names and runs one oneInstall for each, which fetches the manifest, checks room and memory,
 * renders units and pulls images while any old version still runs, and only then stops it, takes a
 * rollback point and stages the new one. Failures before staging return directly or restart the
 * old app; later ones go through revertWith until the commit succeeds, after which problems are
 * only logged. The client slot is shared by reference, because a reconnect can replace the client
 * at several steps.
 */
#include "agent/host/apps/app_install.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>

#include "agent/apps/apps.h"
#include "agent/guest/assessors.h"
#include "agent/guest/gate.h"
#include "agent/guest/readiness_probe.h"
#include "agent/guestfirmware/conn.h"
#include "agent/host/apps/app_images.h"
#include "agent/host/apps/app_records.h"
#include "agent/host/apps/app_restore.h"
#include "agent/host/apps/app_revert.h"
#include "agent/host/apps/app_room.h"
#include "agent/host/apps/app_snapshots.h"
#include "agent/host/apps/app_uninstall.h"
#include "agent/host/apps/catalog.h"
#include "agent/host/core/beat.h"
#include "agent/host/core/escalate.h"
#include "agent/host/doors/lane.h"
#include "agent/quadlet/quadlet.h"
#include "agent/selfupdate/keyring.h"
#include "base/duration.h"
#include "base/quote.h"
#include "shared/catalog/catalog.h"
#include "shared/model/cluster.h"

namespace pelmor::host {
namespace {

constexpr std::string_view kNoClient = "guest client cannot install an app";
// Far beyond any install, and safe to add to a clock reading.
constexpr base::Duration kLongestBudget = std::chrono::hours(24 * 365);

// A readiness probe over the client in the slot, holding it while the probe lives.
std::shared_ptr<guest::readinessProbe> probeOf(const std::shared_ptr<GuestReader>& slot) {
  guestagent::Client* channel = slot ? slot->channel() : nullptr;
  if (channel == nullptr) return nullptr;
  struct held {
    std::shared_ptr<GuestReader> keep;
    guest::clientProbe probe;
  };
  // The returned pointer addresses the probe but shares ownership of the whole `held`, so the
  // client behind the channel outlives the probe even after the slot has been given another
  // client.
  auto h = std::make_shared<held>(held{slot, guest::clientProbe(*channel)});
  return std::shared_ptr<guest::readinessProbe>(h, &h->probe);
}

// One app's install: the values it carries from step to step and the ways out.
class oneInstall {
 public:
  // Everything but the name is kept by reference, so the arguments must outlive this object. slot_
  // refers to the caller's pointer, so a client replaced here is also the one the next app in a
  // list uses.
  oneInstall(const Config& cfg, const base::Context& ctx, std::shared_ptr<GuestReader>& slot,
             notify::Notifier* n, const base::Logf& logf, const api::Directive& d)
      : cfg_(cfg),
        ctx_(ctx),
        slot_(slot),
        n_(n),
        logf_(logf),
        d_(d),
        name_(d.payload),
        bctx_(ctx) {}
  // Covers the early returns, such as a failed warm, that would otherwise leave the guest showing
  // a pull in progress.
  ~oneInstall() {
    clearPullRecord();
    if (release_) release_();
  }

  api::DirectiveOutcome run();

 private:
  // Looked up afresh on each call, because follow() and awaitHealthy() may put another client in
  // the slot. The dereference relies on applyOneAppInstall having checked for null.
  appInstaller& g() { return *opsOf<appInstaller>(slot_); }
  api::DirectiveOutcome failed(std::string detail) { return api::Failed(d_.id, std::move(detail)); }
  api::DirectiveOutcome keptCopy(const manifest::SnapshotEntry& kept);
  api::DirectiveOutcome failRestarting(std::string detail);
  api::DirectiveOutcome revertWith(const base::Error& cause);
  // The new budget is cut from ctx_, not from bctx_, so a longer one is not limited by the shorter
  // one it replaces. The old one is released first, as its release function is about to be
  // overwritten.
  void takeBudget(base::Duration d) {
    if (release_) release_();
    auto [b, r] = budget(cfg_.beat, ctx_, withinDeadline(ctx_, d));
    bctx_ = std::move(b);
    release_ = std::move(r);
  }
  void clearPullRecord() {
    if (!pull_record_) return;
    // Detached from cancellation and given its own time limit, so the record is cleared even when
    // the install ended because its context did.
    auto [cctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx_), kPullRecordClear);
    if (base::Status s = g().AppPulled(cctx, name_); !s) {
      logf_("app install {}: clear pull record: {}", name_, s.error().message());
    }
    cancel();
  }
  // Once the readiness gate exists, its probe has to move to the new channel as well; before that
  // held_ is null and only the slot changes.
  void follow() {
    if (host::follow<appInstaller>(cfg_.acts, bctx_, slot_, logf_) && held_) {
      held_->store(probeOf(slot_));
    }
  }

  const Config& cfg_;
  const base::Context& ctx_;
  std::shared_ptr<GuestReader>& slot_;
  notify::Notifier* n_;
  const base::Logf& logf_;
  const api::Directive& d_;
  const std::string name_;

  base::Context bctx_;
  base::CancelFunc release_;
  bool pull_record_ = false;
  std::shared_ptr<guest::HeldClient> held_;
  std::string kind_ = "app install";
  std::string version_;
};

// Installs from a kept snapshot instead of the catalog, by handing its member to the restore. It
// runs before a budget is taken, so its calls use ctx_.
api::DirectiveOutcome oneInstall::keptCopy(const manifest::SnapshotEntry& kept) {
  if (base::Result<manifest::Parsed> pinned = manifest::Parse(kept.meta.manifest)) {
    // The restore provisions the pinned app under this one's name: it must be this app.
    if (pinned->manifest.name != name_) {
      return failed(
          fmt::format("the member's pinned manifest names {}, not {}; nothing was changed",
                      base::Quote(pinned->manifest.name), base::Quote(name_)));
    }
    if (std::string short_of = memoryFor(cfg_, ctx_, logf_, pinned->manifest); !short_of.empty()) {
      return failed(short_of);
    }
  }
  api::DirectiveOutcome o =
      applyAppRestore(cfg_, ctx_, g(), logf_, api::Directive{d_.id, "app-restore", kept.member});
  // The restore has already succeeded here, so a failed nudge is logged and leaves the outcome as
  // it is.
  if (o.state == api::kStateDone) {
    if (base::Result<bool> told = g().HassNudge(ctx_); !told) {
      logf_(
          "app install {}: could not tell Home Assistant to reconsider ({}); it will pick this "
          "up at its next start",
          name_, told.error().message());
    }
  }
  return o;
}

// For failures after the old version was stopped but before anything was staged. Converging the
// volume is then enough to start the app again, and no revert is needed.
api::DirectiveOutcome oneInstall::failRestarting(std::string detail) {
  base::Result<std::vector<std::string>> again = g().AppConverge(bctx_, "");
  if (!again) {
    return failed(
        fmt::format("{}; AND the app could not be restarted: {}", detail, again.error().message()));
  }
  return failed(detail + " (the app was restarted)");
}

api::DirectiveOutcome oneInstall::revertWith(const base::Error& cause) {
  // The revert talks to the guest too, so a lost channel has to be followed first.
  if (cause.Is(guestfirmware::kErrChannelDown)) follow();
  // Runs on ctx_, because the install's own budget may be what ran out. The alert below is
  // detached from cancellation for a similar reason: it should go out even when ctx_ has ended.
  api::DirectiveOutcome o = revert(cfg_, ctx_, g(), d_, name_, logf_, cause);
  const bool back = o.state == api::kStateRolledBack;
  escalate(base::WithoutCancel(ctx_), n_, logf_, name_, kind_, version_,
           back ? " and rolled back" : " and could not be undone", base::Error(o.detail));
  return o;
}

api::DirectiveOutcome oneInstall::run() {
  if (name_.empty()) return failed("no app named");
  // The name reaches guest verbs and names files: an app's name or nothing is asked.
  if (!manifest::ValidName(name_)) {
    return failed(fmt::format("{} is not an app's name", base::Quote(name_)));
  }
  // These three capability checks come before the fetch and before any change, so a VM that is too
  // old is refused with its current app untouched.
  if (!g().SupportsAppInstalled()) {
    return failed(
        "this VM is too old to name an app's identity on the volume (no app.installed); update "
        "the VM before installing");
  }
  if (!g().SupportsAppConverge()) {
    return failed(
        "this VM is too old to converge itself to the volume (no app.converge); update the VM "
        "before installing");
  }
  if (!g().SupportsSnapshotMember()) {
    return failed(
        "this VM is too old to take a titled rollback point (no data.member); update the VM "
        "before installing");
  }
  // An empty member means there is no kept copy and the install goes on to the catalog. A failed
  // lookup stops here instead of being taken for "none".
  base::Result<manifest::SnapshotEntry> kept = keptCopyOf(cfg_, ctx_, g(), name_);
  if (!kept) return failed(kept.error().message());
  if (!kept->member.empty()) return keptCopy(*kept);

  // The image size is unknown until the manifest has been read, so the fetch runs on the basic
  // budget and a large app gets a longer one below.
  takeBudget(kInstallBudget);
  base::Result<fetchedManifest> fetched = fetchManifest(cfg_, bctx_, name_);
  if (!fetched) {
    logf_("app install {}: {}", name_, fetched.error().message());
    return failed(fetched.error().message());
  }
  const std::string& raw = fetched->raw;
  const manifest::Manifest& m = fetched->m;
  version_ = m.version;
  if (m.size > 0 && installBudgetFor(m.size) > kInstallBudget) {
    takeBudget(installBudgetFor(m.size));
  }
  // roomForPull and memoryFor return the reason for a refusal, and an empty string means go on.
  // Both are asked before any unit is written.
  if (std::string room = roomForPull(cfg_, bctx_, g(), logf_, m); !room.empty()) {
    return failed(room);
  }
  if (std::string mem = memoryFor(cfg_, bctx_, logf_, m); !mem.empty()) return failed(mem);
  base::Result<quadlet::Rendered> rendered = quadlet::Render(m, "");
  if (!rendered) return failed(rendered.error().message());
  base::Result<bool> active = g().ReactorActive(bctx_);
  if (!active) {
    return failed(fmt::format("could not read promoter state: {}", active.error().message()));
  }
  if (!*active) {
    return failed(
        "the promoter is already paused \u2014 another maintenance operation is in progress");
  }
  // Must be read before AppStage puts the new manifest in place. The old text is needed three
  // times later: for the stale files, for the rollback point's sidecar and for the images to drop.
  const priorAppInfo prior = priorApp(bctx_, g(), name_, raw, logf_);
  const std::vector<std::string> stale = prior.present
                                             ? filesToRemove(prior.rendered.files, rendered->files)
                                             : std::vector<std::string>{};
  if (base::Status s = g().AppRender(bctx_, rendered->files, stale); !s) {
    return failed(fmt::format("render units: {}", s.error().message()));
  }
  // Without a declared size there is no total to measure progress against, so no record is made.
  const bool record = m.size > 0 && g().SupportsAppPulling();
  if (record) {
    if (base::Status s = g().AppPulling(bctx_, name_, m.size, m.installed_size); !s) {
      logf_("app install {}: pull record: {} (no progress bar)", name_, s.error().message());
    }
  }
  // Set even when AppPulling returned an error, so the clearing is still attempted in that case.
  pull_record_ = record;
  // The pulls happen while the old version is still running, so a slow download does not lengthen
  // its downtime, and a failed one returns without the app having been stopped.
  for (const std::string& unit : rendered->image_units) {
    const auto ref = rendered->image_refs.find(unit);
    // A unit with no image_refs entry is still warmed, with an empty reference.
    const std::string image = ref != rendered->image_refs.end() ? ref->second : "";
    if (base::Status s = g().AppWarm(bctx_, unit, image); !s) {
      return failed(fmt::format("warm image ({}): {}", unit, s.error().message()));
    }
  }
  // Cleared as soon as the pulls are over, not at destruction, because the health wait that
  // follows can be long.
  if (record) clearPullRecord();

  base::Result<guestagent::QuorumState> q = g().Status(bctx_, cfg_.resource.name);
  if (!q) return failed(fmt::format("read machine status: {}", q.error().message()));
  // A node that is not serving stops here with its units and images ready. This comes before
  // quiesce and staging, so neither happens on such a node.
  if (!model::Serving(*q)) {
    logf_("app install {}: units rendered; not serving, so no provisioning here", name_);
    return api::Done(d_.id, "units rendered (not serving)");
  }

  // The holder is shared with the gate's assessor, so storing a new probe in it after a reconnect
  // reaches the gate without building it again.
  held_ = std::make_shared<guest::HeldClient>(probeOf(slot_));
  const guest::Gate gate{
      .assessor = guest::AssessorFor(name_, std::make_shared<guest::heldProbe>(held_),
                                     m.Primary().port, cfg_.readiness_settle,
                                     cfg_.clock != nullptr ? *cfg_.clock : base::RealClock()),
      .logf = logf_};
  guest::Readiness baseline;
  // Captured while the old version is still up, since quiesce below would spoil the measurement. A
  // first install is judged against an empty baseline.
  if (prior.present) baseline = gate.Capture(bctx_);

  std::string snap;
  if (prior.present) {
    // A container that does not stop does not end the update; it only changes the consistency
    // recorded for the snapshot.
    const bool all_stopped = quiesce(bctx_, g(), prior.rendered.container_units, logf_);
    // One clock reading serves the member's name, its metadata and its event, so the three agree.
    const base::Time at = takenAt(cfg_);
    snap = manifest::SnapshotMember(name_, manifest::kTriggerAppUpdateBefore, at);
    manifest::SnapshotMeta meta;
    meta.app = name_;
    meta.trigger = std::string(manifest::kTriggerAppUpdateBefore);
    meta.taken_at = at;
    meta.consistency = std::string(consistencyAfter(all_stopped));
    // Pins the version that wrote the data. keptCopy reads this same field when an app is
    // installed again from a snapshot.
    meta.manifest = prior.raw;
    meta.event = eventOf(at, "app-update", "Updated to " + m.version);
    base::Result<std::string> sidecar = base::EncodeJson(meta);
    if (!sidecar) {
      return failRestarting(
          fmt::format("render the rollback point's sidecar: {}", sidecar.error().message()));
    }
    if (base::Status s = g().Snapshot(bctx_, appDataDir(name_), snap, *sidecar); !s) {
      return failRestarting(fmt::format("snapshot rollback point: {}", s.error().message()));
    }
    // The alert wording changes only now. The failures above do not escalate, and those below go
    // through revertWith, which uses it.
    kind_ = "app update";
  }

  // From here the volume may name the new version, so each failure up to the commit has to be
  // undone by revertWith. On a first install `snap` is empty, as there is no earlier data to go
  // back to.
  if (base::Status s =
          g().AppStage(bctx_, name_, appDataDir(name_), quadlet::Subdirs(m), raw, snap);
      !s) {
    return revertWith(base::Wrapf(s.error(), "stage the install"));
  }
  base::Result<std::vector<std::string>> skipped = g().AppConverge(bctx_, name_);
  if (!skipped) return revertWith(base::Wrapf(skipped.error(), "install {}", name_));
  // A converge can succeed as a whole and still have skipped this app, so its name in the returned
  // list counts as a failed install.
  if (std::find(skipped->begin(), skipped->end(), name_) != skipped->end()) {
    return revertWith(base::Errorf(
        "install {}: the node could not prepare it and did not start it (see the guest log)",
        name_));
  }
  logf_("app install {}: converged from the volume; waiting for health", name_);
  if (base::Status s = awaitHealthy(cfg_, bctx_, slot_, name_, logf_); !s) {
    logf_("app install {} failed its health gate ({}); reverting", name_, s.error().message());
    return revertWith(s.error());
  }
  // awaitHealthy may have replaced the client in the slot without touching held_, so the probe is
  // renewed before the gate uses it.
  if (held_) held_->store(probeOf(slot_));
  if (base::Status s = gate.Judge(bctx_, baseline); !s) {
    logf_("app install {} failed the readiness gate ({}); reverting", name_, s.error().message());
    return revertWith(s.error());
  }
  // Comes after both gates, so a version that fails either one is never committed.
  if (base::Status s = g().AppCommit(bctx_, name_); !s) {
    logf_("app install {} could not be committed ({}); reverting", name_, s.error().message());
    return revertWith(base::Wrapf(s.error(), "commit the install"));
  }
  if (base::Status s = cacheApp(cfg_, name_, raw); !s) {
    logf_(
        "app install {}: WARNING: could not cache the manifest ({}); an agent restart will drop "
        "it from the promoter chain",
        name_, s.error().message());
  }
  if (base::Result<bool> told = g().HassNudge(bctx_); !told) {
    logf_(
        "app install {}: could not tell Home Assistant to reconsider ({}); it will pick this up "
        "at its next start",
        name_, told.error().message());
  } else if (*told) {
    logf_("app install {}: Home Assistant was told to reconsider what the node offers", name_);
  }
  logf_("app install {}: healthy, serving", name_);
  // Left until after the commit: a revert needs the old images, and until the new manifest is
  // installed the old one would still count them as in use.
  dropSuperseded(bctx_, &g(), prior.raw, logf_);
  return api::Done(d_.id, apps::Reach(m, cfg_.flock_name));
}

}  // namespace

base::Duration withinDeadline(const base::Context& ctx, base::Duration d) {
  d = std::min(d, kLongestBudget);
  if (std::optional<base::SteadyTime> deadline = ctx.Deadline()) {
    // A deadline that has already passed gives a negative remainder, which is raised to zero. With
    // 1300 s asked for and 1000 s left, the result is 1000 s.
    const base::Duration left =
        std::chrono::duration_cast<base::Duration>(*deadline - std::chrono::steady_clock::now());
    d = std::min(d, std::max(left, base::Duration::zero()));
  }
  return d;
}

base::Duration installBudgetFor(int64_t size) {
  if (size <= 0) return kInstallBudget;
  const base::Duration pull = quadlet::PullTimeout(size);
  // The pull's time-out saturates; the allowance on top must not wrap it either.
  const base::Duration room = base::Duration::max() - quadlet::kPullAllowance;
  const base::Duration total = pull > room ? base::Duration::max() : pull + quadlet::kPullAllowance;
  // A pull time-out of 1000 s gives 1000 + 300 = 1300 s, while one of 500 s gives 800 s and is
  // raised to the 900 s minimum.
  return std::max(total, kInstallBudget);
}

std::vector<std::string> filesToRemove(const std::map<std::string, std::string>& have,
                                       const std::map<std::string, std::string>& want) {
  std::vector<std::string> out;
  for (const auto& [name, text] : have) {
    // Compares names only: with a and b present and b and c wanted, just a is listed, even if the
    // text of b differs. A changed file is overwritten by the render.
    if (!want.contains(name)) out.push_back(name);
  }
  return out;  // a std::map walks in byte order already
}

base::Result<fetchedManifest> fetchManifest(const Config& cfg, const base::Context& ctx,
                                            std::string_view name) {
  // A configured manifest_source answers alone, and its text is parsed here; the catalog and the
  // keyring are not consulted.
  if (cfg.manifest_source) {
    base::Result<std::string> raw = cfg.manifest_source(ctx, name);
    if (!raw) return base::Fail(raw.error());
    base::Result<manifest::Parsed> parsed = manifest::Parse(*raw);
    if (!parsed) return base::Fail(parsed.error());
    return fetchedManifest{std::move(*raw), std::move(parsed->manifest)};
  }
  // A refusal from the catalog already at hand saves loading the keyring and fetching.
  if (cfg.catalog != nullptr) {
    if (std::string no = catalogRefusal(*cfg.catalog, name); !no.empty()) {
      return base::Fail(base::Error(no));
    }
  }
  base::Result<selfupdate::Keyring> ring = selfupdate::NewKeyring({cfg.update_keyring});
  if (!ring) return base::Fail(base::Wrapf(ring.error(), "release keyring"));
  const catalog::Catalog c{.url = cfg.catalog_url,
                           .verifier = catalog::KeyringVerifier(
                               std::make_shared<const selfupdate::Keyring>(std::move(*ring))),
                           .client = nullptr};
  base::Result<catalog::FetchedManifest> got = c.Fetch(ctx, name);
  if (!got) return base::Fail(got.error());
  // The bytes are kept beside the parsed form because staging and caching pass on the original
  // text.
  return fetchedManifest{std::move(got->bytes), std::move(got->manifest)};
}

base::Status awaitHealthy(const Config& cfg, const base::Context& ctx,
                          std::shared_ptr<GuestReader>& slot, std::string_view app,
                          const base::Logf& logf, base::Duration gate, base::Duration poll) {
  if (app.empty()) return {};
  // The deadline is fixed once, so polls and reconnects all draw on the same gate. It is checked
  // after the health question, so even a zero gate asks once.
  const base::SteadyTime deadline = std::chrono::steady_clock::now() + gate;
  const std::string name(app);
  const std::string gate_text = base::FormatDuration(gate);
  for (;;) {
    base::Result<std::string> word = opsOf<appInstaller>(slot)->AppHealthOf(ctx, name);
    if (word && *word == "healthy") return {};
    if (!word && word.error().Is(guestfirmware::kErrChannelDown)) {
      logf("app install {}: the control channel went down during the health gate; waiting for it",
           name);
      // Waiting for the channel is bounded by the gate's deadline as well as by ctx. Once it is
      // back, health is asked again at once, without the poll pause.
      auto [fctx, cancel] = base::WithDeadline(ctx, deadline);
      const bool back = follow<appInstaller>(cfg.acts, fctx, slot, logf);
      cancel();
      if (back) continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // An empty word means the guest cannot tell. At the deadline that is accepted, whereas any
      // other word, or a failed read, is an error.
      if (word && word->empty()) {
        logf("app install {}: its health was still unknown after {}; keeping it", name, gate_text);
        return {};
      }
      if (word) {
        return base::Fail(
            base::Errorf("app did not become healthy within {} (it was {})", gate_text, *word));
      }
      // Keeps the read error as a cause, so revertWith can still recognise a lost channel and
      // follow it before reverting.
      return base::Fail(
          base::Error::Wrapping(fmt::format("app did not become healthy within {} ({})", gate_text,
                                            word.error().message()),
                                {word.error()}));
    }
    if (!ctx.WaitFor(poll)) return base::Fail(ctx.Err().error());
  }
}

api::DirectiveOutcome applyOneAppInstall(const Config& cfg, const base::Context& ctx,
                                         std::shared_ptr<GuestReader>& slot, notify::Notifier* n,
                                         const base::Logf& logf, const api::Directive& d) {
  // oneInstall dereferences these operations without checking, so the null case has to end here.
  if (opsOf<appInstaller>(slot) == nullptr) return api::Failed(d.id, std::string(kNoClient));
  return oneInstall(cfg, ctx, slot, n, logf, d).run();
}

api::DirectiveOutcome applyAppInstall(const Config& cfg, const base::Context& ctx,
                                      std::shared_ptr<GuestReader> slot, notify::Notifier* n,
                                      const base::Logf& logf, const api::Directive& d) {
  // Repeats are dropped and the first position is kept: "b a b" installs b, then a.
  std::vector<std::string> names;
  for (std::string& w : payloadWords(d.payload)) {
    if (std::find(names.begin(), names.end(), w) == names.end()) names.push_back(std::move(w));
  }
  if (names.size() < 2) return applyOneAppInstall(cfg, ctx, slot, n, logf, d);
  std::vector<std::string> done;
  std::vector<std::string> lines;
  for (const std::string& name : names) {
    api::DirectiveOutcome o =
        applyOneAppInstall(cfg, ctx, slot, n, logf, api::Directive{d.id, d.kind, name});
    // The first failure ends the list. Apps already installed stay, and the detail names them, as
    // in "installed a, b; c: ..." when c fails. The failing outcome's own state is kept, so a
    // rollback is still reported as one.
    if (o.state != api::kStateDone) {
      std::string detail = name + ": " + o.detail;
      if (!done.empty()) {
        std::string joined;
        for (size_t i = 0; i < done.size(); ++i) joined += (i > 0 ? ", " : "") + done[i];
        detail = "installed " + joined + "; " + detail;
      }
      o.detail = std::move(detail);
      return o;
    }
    done.push_back(name);
    lines.push_back(name + ": " + o.detail);
    logf("app install: {} done ({} of {})", name, done.size(), names.size());
  }
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) joined += (i > 0 ? "\n" : "") + lines[i];
  return api::Done(d.id, std::move(joined));
}

api::DirectiveOutcome applyAppPrewarm(const Config& cfg, const base::Context& ctx,
                                      std::shared_ptr<GuestReader> slot, const base::Logf& logf,
                                      const api::Directive& d) {
  if (d.payload.empty()) return api::Failed(d.id, "no app named");
  if (!manifest::ValidName(d.payload)) {
    return api::Failed(d.id, fmt::format("{} is not an app's name", base::Quote(d.payload)));
  }
  auto* g = opsOf<appInstaller>(slot);
  if (g == nullptr) return api::Failed(d.id, std::string(kNoClient));
  auto [bctx, release] = budget(cfg.beat, ctx, kInstallBudget);
  // Holds a reference to the variable, not a copy of the function, so after the budget is
  // exchanged below it is the newer one that gets released on every return.
  struct releaseOnExit {
    base::CancelFunc& f;
    ~releaseOnExit() { f(); }
  } releaser{release};
  base::Result<fetchedManifest> fetched = fetchManifest(cfg, bctx, d.payload);
  if (!fetched) {
    logf("app prewarm {}: {}", d.payload, fetched.error().message());
    return api::Failed(d.id, fetched.error().message());
  }
  if (installBudgetFor(fetched->m.size) > kInstallBudget) {
    release();
    // Taken from ctx, not from the released bctx, so the larger budget starts afresh but stays
    // within the caller's deadline.
    std::tie(bctx, release) =
        budget(cfg.beat, ctx, withinDeadline(ctx, installBudgetFor(fetched->m.size)));
  }
  base::Result<quadlet::Rendered> images = quadlet::Images(fetched->m);
  if (!images) return api::Failed(d.id, images.error().message());
  // The empty removal list leaves the files of an installed version alone; a prewarm stages
  // nothing and stops nothing.
  if (base::Status s = g->AppRender(bctx, images->files, {}); !s) {
    return api::Failed(d.id, fmt::format("render units: {}", s.error().message()));
  }
  for (const std::string& unit : images->image_units) {
    if (base::Status s = g->AppWarm(bctx, unit, images->image_refs[unit]); !s) {
      return api::Failed(d.id, fmt::format("warm image ({}): {}", unit, s.error().message()));
    }
  }
  logf("app prewarm {}: {} units rendered, {} images warmed; nothing promoted", d.payload,
       images->files.size(), images->image_units.size());
  return api::Done(d.id, "prewarmed");
}

}  // namespace pelmor::host
