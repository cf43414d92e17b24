/*
 * Turns two directives for the node's guest into outcomes: one restarts it on its image, the other
 * moves it to a release. An update resolves the wanted manifest, and for a pinned target the
 * stable one too, reads the running system, decides, stages the image and only then hands over to
 * the upgrader. The same fetched manifest drives each of these steps, and its bytes are recorded
 * once that release is known to run. Each phase has its own time limit, ended by hand before its
 * result is acted on.
 */
#include "agent/host/guest/guest_update.h"

#include <optional>
#include <utility>

#include "agent/host/core/beat.h"
#include "agent/host/core/escalate.h"
#include "agent/host/machine/guest_release.h"
#include "agent/install/errors.h"
#include "agent/selfupdate/keyring.h"

namespace pelmor::host {
namespace {

constexpr std::string_view kSubject = "this machine";

// Any string but these three channel names counts as a pin, for example "v1.20261224.bbbbbbb". A
// pin costs a second manifest read, for the stable floor.
bool pinned(std::string_view target) {
  return target != "stable" && target != "latest" && target != "dev";
}

api::DirectiveOutcome rolledBack(std::string id, std::string detail) {
  return {std::move(id), std::string(api::kStateRolledBack), std::move(detail)};
}

}  // namespace

namespace internal {

// A null `have` means no record and a null `stable` means no floor. The checks run in order: the
// release must name a system, the agent must be new enough, and the running system must differ.
// Only then do the channel's rules decide.
base::Result<install::Decision> decideGuest(std::string_view target, const install::Manifest& want,
                                            const install::Manifest* have,
                                            const install::Manifest* stable,
                                            std::string_view running, std::string_view agent) {
  if (want.system.empty()) {
    return base::Fail(install::Refuse(install::kErrManifest,
                                      "guest release {} names no system closure", want.version));
  }
  // Comes before the check of the running system, so an agent that is too old is refused even when
  // the guest already runs this release.
  if (auto s = install::PelmorSatisfies(want.min_pelmor, agent); !s) return base::Fail(s.error());
  if (!running.empty() && running == want.system) {
    return install::Decision{
        .install = false,
        .reason = fmt::format("already running {} ({})", want.version, want.system)};
  }
  // A record naming this release while another system runs is stale: install it again.
  if (have != nullptr && have->version == want.version) have = nullptr;
  // Only the local pointer was cleared above; the caller's record is unchanged and still serves
  // its check before writing.
  return install::Decide(target, want, have, stable);
}

}  // namespace internal

// Zero and negative values both mean unset: 0 gives 15 minutes, while 42 minutes stays 42.
base::Duration upgradeBudget(const Config& cfg) {
  return cfg.upgrade_budget > base::Duration::zero() ? cfg.upgrade_budget : kDefaultUpgradeBudget;
}

api::DirectiveOutcome applyRescue(const Config& cfg, const base::Context& ctx,
                                  const api::Directive& d, Upgrader* up, const base::Logf& logf) {
  if (up == nullptr) {
    logf("directive kind=rescue ignored (no guest on this node)");
    return api::Failed(d.id, "no VM on this machine");
  }
  auto [rescuing, end_rescue] = budget(cfg.beat, ctx, upgradeBudget(cfg));
  logf("directive kind=rescue: restarting the guest on its image");
  base::Status rescued = up->RescueGuest(rescuing);
  // Ended before the result is looked at, so success and failure both release the budget.
  end_rescue();
  if (!rescued) {
    logf("directive rescue failed: {}", rescued.error());
    return api::Failed(d.id, rescued.error().message());
  }
  logf("directive rescue applied: the guest was rebuilt and re-converged");
  return api::Done(d.id);
}

api::DirectiveOutcome applyGuestUpdate(const Config& cfg, const base::Context& ctx,
                                       const api::Directive& d, const GuestUpdateTools& tools,
                                       const base::Logf& logf) {
  // An empty payload follows the stable channel and so needs no separate floor.
  const std::string target = d.payload.empty() ? std::string("stable") : d.payload;
  if (tools.upgrader == nullptr || tools.reader == nullptr) {
    logf("directive kind=update-vm ignored (no guest on this node)");
    return api::Failed(d.id, "no VM on this machine");
  }
  base::Result<selfupdate::Keyring> keyring = selfupdate::NewKeyring({cfg.update_keyring});
  // A keyring can load and still hold no key, and either case stops here, before any request is
  // made. The log then shows "<nil>" for the empty one and the load error for the other.
  if (!keyring || keyring->Len() == 0) {
    logf("directive kind=update-vm refused: no usable release keyring on this node ({})",
         keyring ? std::string("<nil>") : keyring.error().message());
    return api::Failed(d.id, "no release keyring on this machine; a VM release cannot be verified");
  }
  install::Fetcher fetcher{.base_url = cfg.channel_url,
                           .chain = std::string(kGuestChain),
                           .platform = std::string(kGuestPlatform),
                           .keyring = *keyring,
                           .client = tools.resolve_client,
                           .logf = logf};

  // One deadline covers both manifest reads and the guest's answer, so a slow first read leaves
  // less for the others. Each early return below has to end it.
  auto [resolve, end_resolve] = base::WithTimeout(ctx, kGuestResolveBound);
  base::Result<install::FetchedManifest> want = fetcher.Manifest(resolve, target);
  if (!want) {
    end_resolve();
    logf("directive update-vm: resolving {} failed: {}", target, want.error());
    return api::Failed(d.id, want.error().message());
  }
  std::optional<install::Manifest> stable;
  // "latest" and "dev" go on without a floor. For a pin, failing to read stable ends the
  // directive, since the decision would lack its lower limit.
  if (pinned(target)) {
    base::Result<install::FetchedManifest> floor = fetcher.Manifest(resolve, "stable");
    if (!floor) {
      end_resolve();
      return api::Failed(
          d.id, fmt::format("{}: cannot pin {} \u2014 reading stable failed: {}",
                            install::kErrBelowFloor.text, target, floor.error().message()));
    }
    stable = floor->manifest;
  }
  base::Result<std::string> running = tools.reader->SystemPath(resolve);
  end_resolve();
  if (!running) {
    return api::Failed(d.id, "cannot read the VM's running system: " + running.error().message());
  }
  const std::optional<install::Manifest> have = internal::cachedGuestRelease(cfg, logf);
  base::Result<install::Decision> decision =
      internal::decideGuest(target, want->manifest, have ? &*have : nullptr,
                            stable ? &*stable : nullptr, *running, cfg.version);
  const std::string& version = want->manifest.version;
  if (!decision) {
    // Of the refusals only this one raises an alert; the others are just logged and returned.
    if (decision.error().Is(install::kErrPelmorTooOld)) {
      escalate(ctx, tools.n, logf, kSubject, "guest OS update", version, "; nothing changed",
               decision.error());
    }
    logf("directive update-vm refused: {}", decision.error());
    return api::Failed(d.id, decision.error().message());
  }
  if (!decision->install) {
    logf("directive update-vm: {}", decision->reason);
    // A decision not to install need not mean that this release is running, so the system path is
    // compared again. The version check keeps a repeated directive from rewriting a record that
    // already names the release.
    if (*running == want->manifest.system && (!have || have->version != version)) {
      internal::rememberGuestRelease(cfg, want->bytes, logf);
    }
    return api::Done(d.id, decision->reason);
  }
  logf("directive update-vm: {} \u2014 staging {}'s image", decision->reason, version);

  // Staging has a bound of its own; the upgrade then gets its whole budget.
  install::Fetcher images = fetcher;
  images.client = tools.image_client != nullptr ? tools.image_client : &internal::imageClient();
  auto [staging, end_staging] = budget(cfg.beat, ctx, kGuestStageBound);
  base::Status staged = internal::stageGuestImage(cfg, staging, images, want->manifest, logf);
  end_staging();
  if (!staged) {
    logf("directive update-vm: staging failed, node unchanged: {}", staged.error());
    escalate(ctx, tools.n, logf, kSubject, "guest OS image stage", version, "; nothing changed",
             staged.error());
    return api::Failed(d.id, staged.error().message());
  }
  auto [upgrading, end_upgrade] = budget(cfg.beat, ctx, upgradeBudget(cfg));
  UpgradeResult up = tools.upgrader->ImageUpgrade(upgrading, want->manifest);
  end_upgrade();
  // The record is written only after the upgrade succeeded, so a failed one leaves the earlier
  // record in place.
  if (up.status) {
    internal::rememberGuestRelease(cfg, want->bytes, logf);
    logf("directive update-vm applied: now running {}", version);
    return api::Done(d.id, "now running " + version);
  }
  const base::Error& err = up.status.error();
  // Tested before `rolled_back`, because a declined upgrade reports the rolled-back state too but
  // must raise no alert.
  if (err.Is(kErrHandoverRequired)) {
    logf("directive update-vm DECLINED, node untouched and serving: {}", err);
    return rolledBack(d.id, err.message());
  }
  // Without a rollback the outcome is "failed", not "rolled-back", so the sender can tell that the
  // node may not be back on its old system.
  if (!up.rolled_back) {
    logf("directive update-vm FAILED without a clean rollback: {}", err);
    escalate(ctx, tools.n, logf, kSubject, "guest OS upgrade", version, " and could not be undone",
             err);
    return api::Failed(d.id, err.message());
  }
  logf("directive update-vm rolled back: {}", err);
  escalate(ctx, tools.n, logf, kSubject, "guest OS upgrade", version, " and rolled back", err);
  return rolledBack(d.id, err.message());
}

}  // namespace pelmor::host
