/*
 * Brings back a guest that has gone silent or stopped, in a loop that decides afresh on each pass
 * from whether the unit is running, whether its channel answers and how long ago the last failed
 * action began. A running guest is waited for, then resumed, re-converged, held or restarted; a
 * stopped one is relaunched, with a back-off once the burst is spent. `guestRecovery` carries the
 * attempt count and alert flags from one call to the next, while the action times live only within
 * one call. Status words pass through its mutex, because local requests are answered while
 * recovery runs in another task.
 */
#include "agent/host/guest/guest_recovery.h"

#include <fmt/format.h>

#include <optional>

#include "agent/host/core/beat.h"
#include "agent/host/core/environment.h"
#include "agent/host/core/fire_alert.h"
#include "agent/host/machine/guest_spec.h"
#include "agent/platform/qemu_launch.h"
#include "base/duration.h"
#include "base/task_group.h"
#include "base/tz/layouts.h"

namespace pelmor::host {
namespace {

// "Never": the time since an action that has not happened.
constexpr base::Duration kForever{int64_t{1} << 62};

// Read during static initialisation, before main loads config.env into the environment: the
// file must not be able to set it.
const base::Duration kProcessWindow = GuestRecoveryWindowOverride(ProcessEnvironment());

std::string clockAt(const tz::Location& zone, base::Time t) { return tz::FormatClock(zone.At(t)); }

// Empties the status words on every way out of a recovery.
struct IdleOnExit {
  guestRecovery& r;
  ~IdleOnExit() { r.idle(); }
};

}  // namespace

base::Duration processRecoveryWindow() { return kProcessWindow; }

// Zero or less means unset at both levels, so an environment value that did not parse to a
// positive duration falls through to the built-in default.
base::Duration guestRecovery::waitFor() const {
  if (window > base::Duration::zero()) return window;
  if (kProcessWindow > base::Duration::zero()) return kProcessWindow;
  return kGuestRecoveryWindow;
}

std::pair<std::string, std::string> holdWords(const guestRecovery& r,
                                              std::optional<base::Time> last_action,
                                              base::Duration since_action,
                                              const tz::Location& zone) {
  const std::string window = base::FormatDuration(r.waitFor());
  // With the default two-hour cadence, a restart at 00:00 and one hour elapsed gives 02:00: the
  // time is counted from the action, not from now. Without a recent action, the only other reason
  // for a hold is the gate's refusal.
  if (last_action && since_action < r.cadenceFor()) {
    const std::string at = clockAt(zone, *last_action + r.cadenceFor());
    return {"the VM is not answering after a restart; Pelmor restarts it again at " + at,
            fmt::format("no answer from the VM for {}, although Pelmor just restarted it. Pelmor "
                        "restarts it again at {}.",
                        window, at)};
  }
  return {
      "the VM is not answering, and restarting it would drop the rest of the cluster below "
      "quorum; Pelmor is leaving it alone and watching",
      fmt::format("no answer from the VM for {}. Pelmor is not restarting it: the VM reports "
                  "that restarting it would drop the rest of the cluster below quorum. It is "
                  "being left alone and watched.",
                  window)};
}

void announce(const base::Context& ctx, notify::Notifier* n, guestRecovery& r, const Config& cfg,
              const std::string& last_lines, const std::string& situation, const base::Logf& logf) {
  if (r.announced) return;
  // Set before the alert is sent, so later passes stay quiet. `situation` has to be a whole
  // sentence with its full stop, because more sentences are joined on after it.
  r.announced = true;
  std::string text = fmt::format("machine {}: {} This machine is not serving until it comes back.",
                                 cfg.node, situation);
  if (!last_lines.empty()) {
    logf("guest-recovery: the guest's last words: {}", last_lines);
    text += " The VM's last words: " + last_lines + ".";
  }
  fireAlert(ctx, n, logf,
            notify::Alert{.key = "guest",
                          .kind = std::string(notify::kOpen),
                          .severity = std::string(notify::kCritical),
                          .title = "Pelmor: the VM has stopped answering",
                          .body = text + " " + std::string(kTryNow)});
}

void resolved(const base::Context& ctx, notify::Notifier* n, guestRecovery& r, const Config& cfg,
              const base::Logf& logf) {
  // `announced` stays set after the resolution. If the guest fails again before `served` forgets
  // the episode, neither a second open alert nor a second resolution goes out.
  if (!r.announced || r.cleared) return;
  r.cleared = true;
  fireAlert(ctx, n, logf,
            notify::Alert{.key = "guest",
                          .kind = std::string(notify::kResolved),
                          .severity = "",
                          .title = "Pelmor: the VM is answering again",
                          .body = fmt::format("machine {}: the VM is back and serving as of now. "
                                              "If it stops again Pelmor will keep restarting it, "
                                              "and will say so if it stops recovering.",
                                              cfg.node)});
}

void served(guestRecovery& r, base::Duration served_for) {
  // Exactly the reset time is enough: with the default, 29 minutes keeps the attempts and flags
  // and 30 minutes clears them. A guest that keeps failing after short spells of service therefore
  // keeps its spent burst.
  if (served_for < r.resetAfter()) return;
  r.attempts = 0;
  r.announced = false;
  r.cleared = false;
}

base::Result<std::shared_ptr<GuestClient>> osUpgrade::awaitChannel(const base::Context& ctx,
                                                                   base::Duration window) {
  base::Clock& clock = *deps_.clock;
  auto [wait, cancel] = base::WithTimeout(ctx, window);
  // The lease gets the same end as the dial, the full window from now, although the wait may
  // finish sooner.
  if (cfg_.beat != nullptr) cfg_.beat->lease(wait, clock.SteadyNow() + window);
  const platform::QEMUSpec spec = deps_.spec(cfg_);
  base::Result<std::unique_ptr<guestagent::Client>> dialled = base::Fail(base::Error("unset"));
  {
    base::TaskGroup watcher;
    // Ends the wait early when the unit stops, since a stopped guest cannot answer and the rest of
    // the window would be wasted. The first check comes after one `unit_recheck`, so a unit that
    // is already down costs about that long.
    watcher.Go([&, wait = wait, cancel = cancel] {
      while (clock.Sleep(wait, deps_.unit_recheck)) {
        if (!deps_.machine->Running(wait, spec)) {
          cancel();
          return;
        }
      }
    });
    dialled = reconnect(wait, cfg_.control_sock, logf_, deps_.waits);
    // Once the dial is over the watcher has no purpose. Cancelling ends its sleep loop, which
    // would otherwise go on until the window ran out.
    cancel();
  }
  if (!dialled) return base::Fail(dialled.error());
  return std::make_shared<GuestClient>(std::move(*dialled));
}

base::Result<std::shared_ptr<GuestClient>> osUpgrade::recover(const base::Context& ctx,
                                                              guestRecovery& r,
                                                              notify::Notifier* n) {
  // Declared first so that it is destroyed last: each return below, failed or not, leaves the
  // status words empty.
  IdleOnExit idle{r};
  base::Clock& clock = *deps_.clock;
  const base::Duration window = r.waitFor();
  const std::string window_text = base::FormatDuration(window);
  const std::string gate_addr = fmt::format("{}:{}", internal::bareIP(cfg_.system_cidr), kGatePort);
  const std::string gate_from = internal::bareIP(cfg_.system_host_cidr);
  // The two are set together, after a failed action. Intervals use the steady clock so that
  // setting the wall clock can neither shorten nor stretch the cadence.
  std::optional<base::Time> last_action;        // for the texts
  std::optional<base::SteadyTime> last_steady;  // for the intervals
  auto situation = [&](const std::string& text) {
    announce(ctx, n, r, cfg_, platform::LastLines(ctx, deps_.spec(cfg_)), text, logf_);
  };
  auto done = [&](std::shared_ptr<GuestClient> c) -> base::Result<std::shared_ptr<GuestClient>> {
    resolved(ctx, n, r, cfg_, logf_);
    return c;
  };
  for (;;) {
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    // Measured once, before the wait, and used for the whole pass, so the test for a hold and the
    // words chosen for it agree. Before any failed action it is `kForever`, which no ordinary
    // cadence exceeds.
    const base::Duration since = last_steady ? clock.SteadyNow() - *last_steady : kForever;
    const platform::QEMUSpec spec = deps_.spec(cfg_);
    if (deps_.machine->Running(ctx, spec)) {
      r.say("the VM is not answering; Pelmor waits until {} for it before restarting it",
            clockAt(deps_.zone, clock.Now() + window));
      base::Result<std::shared_ptr<GuestClient>> got = awaitChannel(ctx, window);
      if (got) {
        std::shared_ptr<GuestClient> fresh = *got;
        const bool had = client_ != nullptr;
        const std::string old_boot = had ? client_->client().BootID() : "";
        const std::string new_boot = fresh->client().BootID();
        // A reboot is claimed only when both boot IDs are known and differ. If either is empty the
        // guest counts as the same boot and is resumed.
        const bool rebooted = had && !old_boot.empty() && !new_boot.empty() && old_boot != new_boot;
        if (had && !rebooted) {
          // The same boot still has what was converged on it, so only the channel is replaced and
          // no bring-up runs.
          rebind(fresh);
          return done(fresh);
        }
        if (had) {
          logf_(
              "guest-recovery: the guest rebooted underneath us (boot {} -> {}); re-converging "
              "rather than resuming",
              old_boot, new_boot);
        } else {
          logf_(
              "guest-recovery: the guest answers, and this agent has not converged it yet; "
              "converging");
        }
        // Convergence returns the client to use from then on, so the one that served to read the
        // boot ID is closed first.
        fresh->client().Close();
        base::Result<std::shared_ptr<GuestClient>> up = converge(ctx);
        if (up) return done(*up);
        logf_("guest-recovery: re-converging the rebooted guest failed: {}", up.error());
        // This failure is not counted as an attempt and starts no cadence; the next pass looks at
        // the guest again.
        continue;
      }
      if (ctx.Done()) return base::Fail(ctx.Err().error());
      // The unit may have stopped during the wait. The next pass then treats it as stopped and
      // relaunches it without consulting the gate.
      if (!deps_.machine->Running(ctx, spec)) continue;
      const GateVerdict gate = deps_.read_gate(ctx, gate_addr, gate_from, logf_);
      // Only a refusal that was both reached and fresh holds the restart; an unreachable gate or a
      // stale refusal does not. A recent failed restart holds it whatever the gate says. The
      // following pass waits a full window again, which paces the loop.
      if (since < r.cadenceFor() || (gate.reached && gate.fresh && !gate.allowed)) {
        auto [words, text] = holdWords(r, last_action, since, deps_.zone);
        r.say("{}", words);
        situation(text);
        continue;
      }
      ++r.attempts;
      r.say("the VM is not answering; Pelmor is restarting it");
      situation(fmt::format("no answer from the VM for {}. Pelmor is restarting it.", window_text));
      // Noted before the restart, so the cadence runs from its start and not from the end of a
      // slow failure.
      const base::Time noted = clock.Now();
      const base::SteadyTime noted_steady = clock.SteadyNow();
      base::Result<std::shared_ptr<GuestClient>> up = rebootGuest(ctx);
      if (up) {
        logf_("guest-recovery: guest restarted and converged (attempt {})", r.attempts);
        return done(*up);
      }
      logf_("guest-recovery: restart attempt {} failed: {}", r.attempts, up.error());
      last_action = noted;
      last_steady = noted_steady;
      continue;
    }
    // With a burst of 3, attempts 1 to 3 run with only the floor between them, and the next pass
    // lands here. Once the cadence has passed, one more relaunch is made and its failure leads
    // back here. Restarts of a silent guest share the same count.
    if (r.attempts >= kGuestRelaunchBurst && since < r.cadenceFor()) {
      const std::string cadence = base::FormatDuration(r.cadenceFor());
      logf_(
          "guest-recovery: the guest keeps stopping after {} relaunches; backing off to the {} "
          "cadence",
          r.attempts, cadence);
      // `last_action` has a value here: `since` can be below the cadence only after an action was
      // recorded.
      r.say("the VM keeps stopping; Pelmor restarts it again at {}",
            clockAt(deps_.zone, *last_action + r.cadenceFor()));
      situation(
          fmt::format("the VM keeps stopping after being restarted {} times, so it is now "
                      "being restarted every {} rather than immediately.",
                      r.attempts, cadence));
      // Serves as the pause between back-off passes, and notices a guest that was started by other
      // means.
      base::Result<std::shared_ptr<GuestClient>> got = awaitChannel(ctx, window);
      if (!got && ctx.Done()) return base::Fail(ctx.Err().error());
      // A stopped unit has no channel to keep: the next pass decides again.
      if (got) (*got)->client().Close();
      continue;
    }
    ++r.attempts;
    logf_("guest-recovery: the guest unit is stopped; relaunching (attempt {})", r.attempts);
    r.say("the VM stopped; Pelmor is restarting it");
    const base::Time noted = clock.Now();
    const base::SteadyTime noted_steady = clock.SteadyNow();
    base::Result<std::shared_ptr<GuestClient>> up = converge(ctx);
    if (up) {
      logf_("guest-recovery: guest relaunched and converged (attempt {})", r.attempts);
      return done(*up);
    }
    logf_("guest-recovery: relaunch attempt {} failed: {}", r.attempts, up.error());
    // The floor keeps failed relaunches from spinning. A false return means the context ended, so
    // recovery stops there instead of recording the action.
    if (!clock.Sleep(ctx, r.floorFor())) return base::Fail(ctx.Err().error());
    last_action = noted;
    last_steady = noted_steady;
  }
}

base::Result<std::shared_ptr<GuestClient>> recoverAnswering(const Config& cfg,
                                                            const base::Context& ctx,
                                                            LocalRequests& local, osUpgrade& up,
                                                            guestRecovery& r, notify::Notifier* n,
                                                            const base::Logf& logf) {
  base::Result<std::shared_ptr<GuestClient>> out = base::Fail(base::Error("recovery never ran"));
  auto [until, finished] = base::WithCancel(ctx);
  base::TaskGroup task;
  task.Go([&, finished = finished] {
    out = up.recover(ctx, r, n);
    // Ends `until`, which is what releases the hold door on the calling thread once recovery has
    // its result.
    finished();
  });
  (void)holdDoor(
      cfg, ctx, local, [&r] { return r.status() + ". " + std::string(kTryNow); }, until, logf);
  // `out` is written by the task, so it may be read only after this wait, even if the door
  // returned first.
  task.Wait();
  return out;
}

}  // namespace pelmor::host
