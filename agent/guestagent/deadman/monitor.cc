/*
 * Watches for host silence and asks for a reboot when it lasts too long and the cluster can spare
 * this node. On each tick Run passes the episode through evaluate, which publishes the verdict to
 * the gate and then takes one of three paths: fresh, hold or reboot. The episode is saved along
 * the way, so that a restarted guest continues its count and spacing.
 */
#include "agent/guestagent/deadman/monitor.h"

#include <fmt/format.h>

#include "agent/guestagent/deadman/deadline.h"
#include "base/rfc3339.h"

namespace pelmor::deadman {

namespace {

base::OffsetTime at(base::Time t) { return base::OffsetTime{t, 0}; }

}  // namespace

// With 2 peers both must be connected, with 4 peers 3; a single peer cannot reach the required 2.
// Without peers or quorum there is nothing left to lose.
bool quorumSafe(const deadman::Fabric& fabric) {
  return fabric.peers == 0 || !fabric.quorate || fabric.connected >= (fabric.peers + 1) / 2 + 1;
}

base::Time Monitor::now() const {
  return Now ? Now()
             : std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now());
}

void Monitor::Contact() {
  const base::Time t = now();
  std::lock_guard lock(mutex_);
  contact_ = t;
}

base::Time Monitor::lastContact() {
  if (LastContact) return LastContact();
  std::lock_guard lock(mutex_);
  return contact_;
}

Episode Monitor::evaluate(const base::Context& ctx, base::Time t, Episode episode,
                          bool& in_episode) {
  base::Result<deadman::Fabric> fabric =
      Fabric ? Fabric(ctx) : base::Result<deadman::Fabric>(deadman::Fabric{});
  // An unreadable cluster state counts as unsafe.
  const bool safe = fabric && quorumSafe(*fabric);
  // Published before the silence is judged, so the gate stays current while the host is reachable
  // too.
  if (Gate != nullptr) {
    Gate->Publish(safe, fabric ? base::Status() : base::Status(base::Fail(fabric.error())));
  }

  const base::Duration deadline =
      EffectiveDeadman(Base, Window, fmt::format("{}:{}", Node, episode.attempt));
  const base::Time contact = lastContact();
  // With no contact on record the silence is zero, not the time since the zero date.
  const base::Duration silence = base::IsZero(contact) ? base::Duration::zero() : t - contact;
  const bool spaced =
      base::IsZero(episode.last_reboot.time) || t - episode.last_reboot.time >= kRebootSpacing;

  if (silence < deadline) {  // fresh
    if (in_episode) {
      Logf(
          "host-agent link restored — resuming normal operation (unreachable since {}, {} "
          "reboot(s))",
          base::FormatRFC3339(episode.since.time, episode.since.utc_offset_seconds),
          episode.attempt);
      if (State != nullptr) {
        base::Status saved = State->SaveLast(LastEpisode{episode.since, at(t), episode.attempt});
        if (!saved) Logf("deadman: persist the episode for the host failed: {}", saved.error());
        (void)State->Save(Episode{});
      }
    }
    in_episode = false;
    return Episode{};
  }
  if (!safe || !(episode.attempt == 0 || spaced)) {  // hold
    if (!in_episode) {
      const std::string reason =
          fabric ? std::string("quorum-critical (rebooting would drop a serving peer)")
                 : fmt::format("cluster state unreadable ({})", fabric.error());
      Logf("host agent unreachable — degraded, holding ({})", reason);
      // Set only on entering the hold, so later ticks keep the start of the silence.
      episode.since = at(t);
      if (State != nullptr) (void)State->Save(episode);
    }
    in_episode = true;
    return episode;
  }
  // Reboot: the episode is saved first, so that the next boot continues it.
  Episode next{episode.attempt + 1, at(t),
               base::IsZero(episode.since.time) ? at(t) : episode.since};
  if (State != nullptr) {
    if (base::Status saved = State->Save(next); !saved) {
      Logf("deadman: persist episode failed: {}", saved.error());
    }
  }
  if (!in_episode) Logf("host agent unreachable — rebooting to recover / fail over");
  Logf("deadman: rebooting (attempt {}, quorum-safe)", next.attempt);
  if (Reboot) {
    // A failed request still counts as an attempt, so the next one waits for the spacing.
    if (base::Status asked = Reboot(ctx); !asked) {
      Logf("deadman: reboot request failed: {}", asked.error());
    }
  }
  in_episode = true;
  return next;
}

base::Status Monitor::Run(const base::Context& ctx) {
  // Silence is counted from the start of the run.
  if (!LastContact) Contact();
  Episode episode = State != nullptr ? State->Load() : Episode{};
  // A saved start means the reboot happened mid-episode, so a restored link is still reported.
  bool in_episode = !base::IsZero(episode.since.time);
  const base::Duration tick = Tick > base::Duration::zero() ? Tick : kDefaultTick;
  while (ctx.WaitFor(tick)) episode = evaluate(ctx, now(), episode, in_episode);
  return ctx.Err();
}

}  // namespace pelmor::deadman
