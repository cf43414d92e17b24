// The periodic side of the leaser: the renewal loop, the probe of an expired lease, the watch of
// the host's own link and the observe loop's step.
#include <fmt/format.h>

#include "agent/host/core/fire_alert.h"
#include "agent/host/doors/lane.h"
#include "agent/host/network/vip_lease.h"
#include "base/duration.h"
#include "base/strings.h"

namespace pelmor::host {
namespace {

// Joins the two halves into sentences: the reason carries no full stop, and the fix starts with a
// verb so that it reads on after "until you".
notify::Alert refusalAlert(const std::pair<std::string, std::string>& refusal) {
  return {
      "address", "open", "critical", "Pelmor: this machine cannot take an address on your network",
      refusal.first + ". Nothing in your home can reach Pelmor until you " + refusal.second + "."};
}

// Shares the "address" key with the alert above, so that it resolves that one.
const notify::Alert kRecoveryAlert{"address", "resolved", "",
                                   "Pelmor: this machine has an address on your network",
                                   "Pelmor has an address on your network again."};

}  // namespace

// A pending retry outranks the renewal time, so an unconfirmed lease is asked about sooner; with
// neither, the loop idles.
base::Time vipLeaser::due() const {
  std::lock_guard lock(mu_);
  if (retry_ != base::kZeroTime) return retry_;
  if (rec_.held()) return rec_.renew.time;
  return now() + deps_.timing.idle;
}

void vipLeaser::run(const base::Context& ctx, const base::Logf& logf) {
  // The wake and the context's end both reach the wait below.
  base::CancelRegistration ended = ctx.OnCancel([this] {
    // Taking mu_ before notifying keeps the cancellation from slipping in between the loop's check
    // of its condition and its sleep, where the wake would be lost.
    std::lock_guard lock(mu_);
    woken_.notify_all();
  });
  while (!ctx.Done()) {
    // A due time already past gives a negative wait; the floor of shortest keeps the loop from
    // spinning. A nudge that arrives before the wait starts is still seen, because it sets wake_.
    const base::Duration wait = std::max(due() - now(), deps_.timing.shortest);
    {
      std::unique_lock lock(mu_);
      woken_.wait_for(lock, wait, [&] { return wake_ || ctx.Done(); });
      wake_ = false;
    }
    if (ctx.Done()) return;
    renew(ctx, logf);
  }
}

void vipLeaser::askNow() {
  {
    std::lock_guard lock(mu_);
    if (!activeLocked()) return;
    retry_ = now();
    wake_ = true;
  }
  woken_.notify_all();
}

// Makes one attempt under ex_. A standing refusal is retried with discover, a held lease is
// confirmed with keep, and with neither there is nothing to do until the next bring-up.
void vipLeaser::renew(const base::Context& ctx, const base::Logf& logf) {
  if (!active()) return;
  std::lock_guard ex(ex_);
  leaseRecord rec;
  std::string why;
  {
    std::lock_guard lock(mu_);
    rec = rec_;
    why = why_;
  }
  auto askRelaunch = [this] {
    std::lock_guard lock(mu_);
    relaunch_ = true;
  };
  if (!why.empty()) {
    // The guest came up without this address, so winning one now means it has to restart to use
    // it.
    if (!discover(ctx, logf).empty()) askRelaunch();
    return;
  }
  if (!rec.held()) return;
  base::Result<std::string> kept = keep(ctx, logf, rec);
  if (kept) return;
  if (kept.error().Is(nic::kErrNAK)) return askRelaunch();
  if (moved(rec, logf)) {
    store({}, logf);
    return askRelaunch();
  }
  const base::Time at = now();
  const base::Time until = rec.until.time;
  // The first probe may run at once and later ones wait probe_every, because each probe cuts the
  // guest off for a while. A visible gateway is also required: without one, silencing the guest
  // could bring no answer.
  const bool probe_due = probed_ == base::kZeroTime || at - probed_ >= deps_.timing.probe_every;
  if (until < at && probe_due && deps_.gateway && deps_.gateway(ctx, parent())) {
    probe(ctx, logf, rec);
    return;
  }
  // Retries are retry_silent apart, so this window logs an expiry about once: with 60 s, an end 20
  // s ago is logged and one 80 s ago is not.
  if (until <= at && until > at - deps_.timing.retry_silent) {
    logf("vip lease: {} expired with no answer from the router; kept, and asked for again",
         rec.addr);
  }
  setRetry(at + deps_.timing.retry_silent);
}

bool vipLeaser::moved(const leaseRecord& rec, const base::Logf& logf) const {
  std::optional<nic::IPv4Prefix> p = nic::ParseIPv4Prefix(rec.addr);
  if (!p) return false;
  const std::vector<std::string> lan = lanAddrs(parent());
  if (lan.empty()) return false;
  const nic::IPv4Prefix net{p->Masked(), p->bits};
  for (const std::string& a : lan) {
    if (net.Contains(*nic::ParseIPv4(a))) return false;
  }
  logf("vip lease: this host is on another network now ({}), and its router does not answer for {}",
       base::Join(lan, ", "), rec.addr);
  return true;
}

// Runs under ex_ from renew. The guest is silenced first because a router may test an address
// before offering it, and a guest that answers would make it look taken. Once silenced, every
// branch must reach the restore at the end.
void vipLeaser::probe(const base::Context& ctx, const base::Logf& logf, const leaseRecord& rec) {
  if (base::Status q = deps_.quiet(ctx, true); !q) {
    logf("vip lease: {} expired with no answer; could not silence it to ask again: {}", rec.addr,
         q.error());
    setRetry(now() + deps_.timing.retry_silent);
    return;
  }
  logf(
      "vip lease: {} expired and the router does not answer for it; asking it afresh, the "
      "address silent meanwhile",
      rec.addr);
  std::unique_ptr<dhcpAsker> asker = deps_.asker(wire());
  // Read before store can replace the record, so both comparisons below use the address the guest
  // has.
  const nic::IPv4 recorded = hint();
  base::Result<nic::DHCPLease> offer = asker->Discover(ctx, recorded);
  if (!offer) {
    logf("vip lease: no offer for {} either; kept, and asked for again", rec.addr);
    // Only an unanswered probe starts the probe_every pause.
    probed_ = now();
    setRetry(now() + deps_.timing.retry_silent);
  } else if (offer->addr.addr == recorded) {
    base::Result<nic::DHCPLease> ack = asker->Request(ctx, *offer);
    if (ack && ack->addr.addr == recorded) {
      store(record(*ack), logf);
      logf("vip lease: {} renewed in place, from {} for {}", ack->addr.String(), leaseServer(*ack),
           base::FormatDuration(ack->time));
    } else {
      setRetry(now() + deps_.timing.retry_silent);
    }
  } else {
    logf("vip lease: the router offers {} now, not {}; restarting the guest to take an address",
         offer->addr.String(), rec.addr);
    // The new offer is not requested here: the restarted guest gets its address through acquire.
    // store locks mu_ itself, so it has to come before the lock below.
    store({}, logf);
    std::lock_guard lock(mu_);
    relaunch_ = true;
  }
  // The guest outlives this agent: a stop while probing must still give it its link back.
  auto [restore, cancel] = base::WithTimeout(base::WithoutCancel(ctx), deps_.timing.restore_bound);
  if (base::Status back = deps_.quiet(restore, false); !back) {
    logf("vip lease: could not give {} its link back: {}", rec.addr, back.error());
  }
  cancel();
}

void vipLeaser::watch() {
  nic::Spec spec;
  {
    std::lock_guard lock(mu_);
    if (!activeLocked()) return;
    spec = spec_;
  }
  // Only the ipvtap layout looks at the carrier; elsewhere the link counts as up, and changed
  // addresses alone cause a nudge.
  const bool link = !spec.ipvtap || (deps_.carrier && deps_.carrier(spec.parent));
  const std::string addrs = base::Join(lanAddrs(spec.parent), ",");
  bool nudge;
  {
    std::lock_guard lock(mu_);
    nudge = seen_ && link && (!link_was_ || (!addrs.empty() && addrs != host_was_));
    seen_ = true;
    link_was_ = link;
    host_was_ = addrs;
  }
  if (nudge) askNow();
}

// Alerts fire on changes alone: alerted_ holds the last pass's state and is swapped under the
// lock, so a lasting refusal is announced once.
void vipLeaser::tick(const base::Context& ctx, ActLane* acts,
                     const std::function<base::Status(const base::Context&)>& reboot,
                     notify::Notifier* n, const base::Logf& logf) {
  watch();
  const bool is_refused = refused();
  const bool is_active = active();
  bool relaunch, open;
  {
    std::lock_guard lock(mu_);
    relaunch = relaunch_;
    open = alerted_;
    alerted_ = is_refused;
  }
  if (is_refused && !open) fireAlert(ctx, n, logf, refusalAlert(refusal()));
  if (!is_refused && open) fireAlert(ctx, n, logf, kRecoveryAlert);
  if (!is_active || !relaunch || !reboot) return;
  // The job captures copies, so it does not depend on this call's arguments staying alive.
  const bool took = runInternal(acts, "vip-lease", [ctx, reboot, logf] {
    logf("vip lease: restarting the guest to take a new address");
    if (base::Status s = reboot(ctx); !s) logf("vip lease: guest restart failed: {}", s.error());
  });
  // The request is cleared only once the lane has taken the job; otherwise the next pass tries
  // again.
  if (took) {
    std::lock_guard lock(mu_);
    relaunch_ = false;
  }
}

}  // namespace pelmor::host
