/*
 * Turns carrier readings into link commands for the guest, sending one only when the wanted state
 * differs from the last one set successfully. mirrorKeeper guards one run's state with a mutex,
 * mirrorLink reads the member and reacts to a return, and linkMirror::tick decides and logs.
 */
#include "agent/host/network/link_mirror.h"

namespace pelmor::host {
namespace {

constexpr base::Duration kGuestCallBound = std::chrono::seconds(5);

}  // namespace

bool linkMirror::tick(const base::Context& ctx, const std::string& member, bool carrier,
                      const SetLink& set, const base::Logf& logf) {
  const bool want = !member.empty() && carrier;
  if (set_ && *set_ == want) return false;
  auto [bounded, cancel] = base::WithTimeout(ctx, kGuestCallBound);
  base::Status done = set(bounded, want);
  cancel();
  const std::string named =
      member.empty() ? std::string("the bridge's household NIC (none is in the bridge)") : member;
  if (!done) {
    if (!failing_) {
      logf("network: could not set the guest's link {} to follow {}: {}", want ? "up" : "down",
           named, done.error());
    }
    // set_ keeps its old value on failure, so a later tick with the same wish tries again, while
    // failing_ keeps the repeats out of the log.
    failing_ = true;
    return false;
  }
  const bool was_set = set_.has_value();
  set_ = want;
  failing_ = false;
  if (!want) {
    logf(
        "network: {} has no carrier; the guest's link is down with it, so Windows sees the "
        "bridge down",
        named);
    return false;
  }
  // set_ differed from want, so an earlier value can only have been down. The first up of a run
  // has no earlier value and passes silently.
  if (!was_set) return false;
  logf("network: {} has its carrier back; the guest's link is up again", named);
  return true;
}

void mirrorLink(const std::optional<nic::Spec>& spec, const base::Context& ctx, linkMirror& m,
                const MirrorDeps& deps, const base::Logf& logf) {
  if (!spec || !spec->bridge) return;
  const nic::MemberInfo member = deps.member(spec->parent);
  if (!m.tick(ctx, member.name, member.up, deps.set_link, logf)) return;
  if (deps.ask_now) deps.ask_now();
  auto [bounded, cancel] = base::WithTimeout(ctx, kGuestCallBound);
  if (base::Status s = deps.announce(bounded); !s) {
    logf("network: could not have the guest announce itself after the link came back: {}",
         s.error());
  }
  cancel();
}

void mirrorKeeper::start() {
  std::lock_guard lock(mu_);
  m_.emplace();
}

void mirrorKeeper::stop() {
  std::lock_guard lock(mu_);
  m_.reset();
}

void mirrorKeeper::follow(const std::optional<nic::Spec>& spec, const base::Context& ctx,
                          const MirrorDeps& deps, const base::Logf& logf) {
  // Held across the guest calls as well, so stop() waits for a step in flight and cannot destroy
  // the mirror under it.
  std::lock_guard lock(mu_);
  if (!m_ || ctx.Done()) return;
  mirrorLink(spec, ctx, *m_, deps, logf);
}

}  // namespace pelmor::host
