/*
 * Settles first whether this machine may update its guest OS by itself, and fires an alert saying
 * so on each call. When it may, the same thread goes round a loop: pick the next night's instant,
 * sleep until then, offer one request to the local queue and wait for its outcome. The helpers in
 * `internal` do the calendar work and take the current time as an argument, so they can be checked
 * without waiting for a night.
 */
#include "agent/host/guest/guest_update_timer.h"

#include <fmt/format.h>

#include "agent/host/core/fire_alert.h"
#include "agent/host/core/timezone.h"
#include "base/clock.h"
#include "base/crypto/random.h"
#include "base/rfc3339.h"

namespace pelmor::host {

// The peer list counts this machine too, hence the minus one: a list of 2 reads "1 peers". The
// cast to signed comes before the subtraction, so an empty list would give -1 and not a huge
// unsigned number.
notify::Alert osUpdatesAlert(const Config& cfg, bool open) {
  if (open) {
    return notify::Alert{
        .key = "os-updates",
        .kind = std::string(notify::kOpen),
        .severity = std::string(notify::kInfo),
        .title = "Pelmor: automatic OS updates are off on this machine",
        .body = fmt::format(
            "{} has {} peers and no orchestrator: machines updating their OS independently would "
            "reboot together. Run `pelmor update --vm` on one machine at a time.",
            cfg.node, static_cast<int64_t>(cfg.resource.peers.size()) - 1)};
  }
  return notify::Alert{
      .key = "os-updates",
      .kind = std::string(notify::kResolved),
      .severity = "",
      .title = "Pelmor: OS updates are on again on this machine",
      .body = fmt::format("{}'s OS is updated again, on its own schedule or by its orchestrator.",
                          cfg.node)};
}

namespace internal {

// The delay is added after the day is chosen, so at 03:30 the answer is tomorrow's 03:00 plus the
// delay, even if today's would still lie ahead. This keeps it to one tick a night.
base::Time nextGuestUpdateTick(base::Time now, const tz::Location& zone, base::Duration delay) {
  const tz::CivilTime today = zone.At(now);
  base::Time at = zone.Date(today.year, today.month, today.day, 3);
  // Counting a calendar day, not 24 hours, holds 03:00 across a clock change. On the 31st this
  // asks for day 32, which `zone.Date` has to carry into the next month.
  if (at <= now) at = zone.Date(today.year, today.month, today.day + 1, 3);
  return at + delay;
}

base::Time nextGuestUpdateTick(base::Time now, const tz::Location& zone) {
  const uint64_t bits = crypto::RandomBits64();
  const auto spread = static_cast<uint64_t>(kGuestUpdateSpread.count());
  // The remainder is below 7.2e12 nanoseconds, so it fits the signed cast, and the bias of the
  // modulo over 64 random bits is negligible.
  return nextGuestUpdateTick(now, zone, base::Duration(static_cast<int64_t>(bits % spread)));
}

tz::Location guestUpdateZone() {
  const std::string name = localTimezone();
  if (!name.empty()) {
    // A name that does not load is no error: it falls through to the local zone, and that one to
    // UTC.
    if (base::Result<tz::Location> zone = tz::LoadLocation(name)) return *zone;
  }
  return tz::LoadLocal().value_or(tz::UTC());
}

}  // namespace internal

void guestUpdateTimer(Config cfg, const base::Context& ctx, LocalRequests& local,
                      notify::Notifier* n, const base::Logf& logf) {
  const bool flock_without_controller = cfg.controller_url.empty() && cfg.resource.peers.size() > 1;
  fireAlert(ctx, n, logf, osUpdatesAlert(cfg, flock_without_controller));
  if (flock_without_controller || !cfg.controller_url.empty()) return;
  // Resolved once before the loop, so a changed time-zone setting counts from the next call on.
  const tz::Location zone = internal::guestUpdateZone();
  base::Clock& clock = base::RealClock();
  while (!ctx.Done()) {
    const base::Time at = internal::nextGuestUpdateTick(clock.Now(), zone);
    logf("guest update: next automatic check of vm/stable at {}",
         base::FormatRFC3339(at, zone.At(at).offset));
    if (!clock.Sleep(ctx, at - clock.Now())) return;
    LocalRequest rq =
        LocalRequest::Make(api::Directive{.id = "", .kind = "update-vm", .payload = "stable"});
    if (!local.Offer(ctx, rq)) return;
    // Waiting here keeps a second request from being queued while the first is unanswered. The
    // next tick is then computed from the time the update ended.
    std::optional<api::DirectiveOutcome> o = rq.resp->Receive(ctx);
    if (!o) return;
    logf("guest update (nightly): {} {}", o->state, o->detail);
  }
}

}  // namespace pelmor::host
