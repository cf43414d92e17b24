/*
 * Stops and starts pelmor from a command, and powers the guest off when the agent itself shuts
 * down. Stop first asks the agent over its admin socket; if nobody answers in time, it turns to
 * the service manager through stopNode. When the agent accepts or hangs up, waitStopped polls
 * until the agent's lock is free and its service reads stopped. Start checks the same lock first,
 * so it does not start a second agent beside a running one.
 */
#include "agent/host/service/stop.h"

#include "agent/host/core/agent_lock.h"
#include "agent/host/core/beat.h"
#include "agent/host/service/warden.h"
#include "base/duration.h"
#include "shared/api/submit.h"

namespace pelmor::host {

void shutDown(const Config& cfg, const base::Context& ctx, platform::UnitRunner& units,
              const base::Logf& logf) {
  // The caller's context may already be cancelled, since a shutdown is under way, so its
  // cancellation is dropped and the powerdown gets a time budget of its own.
  auto [bctx, release] = budget(cfg.beat, base::WithoutCancel(ctx), kShutDownBudget);
  logf("shutting down: powering the guest off cleanly");
  base::Status off = platform::PowerOffGuest(bctx, units, cfg.qmp_sock, logf);
  if (!off) {
    // A failed powerdown is only logged; the shutdown goes on.
    logf("shutting down: the guest's powerdown: {}", off.error());
  } else {
    logf("shutting down: the guest is powered off");
  }
  release();
}

namespace internal {

base::Status stop(const Config& cfg, const base::Context& ctx, const base::Logf& say,
                  const StopNode& stopNode, platform::ServiceControl& services, base::Clock& clock,
                  base::Duration answer_bound) {
  auto [sctx, release] = base::WithTimeout(ctx, answer_bound);
  base::Result<api::DirectiveOutcome> o =
      api::Submit(sctx, cfg.admin_sock, api::Directive{"", "stop", ""});
  // Read before the release, which ends sctx either way.
  const bool out_of_time = sctx.Done() && !ctx.Done();
  release();
  if (!o) {
    base::Error err = o.error();
    // A permission error does not count as nobody being there: an agent may well be running that
    // this user cannot reach, so it is returned as an error below.
    const bool nobody = err.Is(api::kErrNoAgent) && !err.IsPermission();
    if (!nobody && out_of_time) {
      err = base::Wrapf(err, "no outcome within {}", base::FormatDuration(answer_bound));
    }
    // Must come before the check for a hang-up: a request cut off by our own bound goes to the
    // service manager, whatever error it carries. If the caller's ctx ended instead, out_of_time
    // is false and that does not lead here.
    if (nobody || out_of_time) {
      say("the agent does not answer ({}); stopping pelmor through the service manager", err);
      return stopNode(ctx);
    }
    // The agent took the connection and then closed it, which a stopping agent may do before it
    // answers, so its end is awaited.
    if (err.Is(api::kErrNoOutcome)) {
      say("the agent hung up without answering; waiting for it to stop");
      return waitStopped(ctx, services, clock, cfg.data_folder);
    }
    return base::Fail(err);
  }
  // The agent answered but did not accept the stop; its own words become the error, and nothing is
  // waited for.
  if (o->state != api::kStateDone) return base::Fail(base::Error(o->detail));
  say("{}", o->detail);
  return waitStopped(ctx, services, clock, cfg.data_folder);
}

}  // namespace internal

base::Status Stop(const Config& cfg, const base::Context& ctx, const base::Logf& say,
                  const StopNode& stopNode, platform::ServiceControl& services,
                  base::Clock& clock) {
  return internal::stop(cfg, ctx, say, stopNode, services, clock, kStopAnswerBound);
}

namespace {

// Whether the agent has stopped: its lock is free, and the service manager no longer runs it.
base::Result<bool> agentStopped(platform::ServiceControl& services, const DataFolder& folder) {
  // A held lock settles the answer without asking the service manager. A free lock alone is not
  // enough, as the service may not have reached stopped yet.
  if (AgentLockHolder(folder)) return false;
  base::Result<std::unique_ptr<platform::Service>> service =
      services.Open(kAgentService, platform::ServiceAccess::kQuery);
  if (!service) return base::Fail(service.error());
  base::Result<platform::ServiceStatus> status = (*service)->Query();
  if (!status) return base::Fail(base::Wrapf(status.error(), "ask {} its state", kAgentService));
  return status->state == platform::ServiceStatus::kStopped;
}

}  // namespace

base::Status waitStopped(const base::Context& ctx, platform::ServiceControl& services,
                         base::Clock& clock, const DataFolder& folder) {
  const base::SteadyTime deadline = clock.SteadyNow() + kStopWait;
  while (true) {
    base::Result<bool> stopped = agentStopped(services, folder);
    // An error in asking does not end the wait, as a later poll may succeed; it is reported only
    // if it is still there at the deadline.
    if (stopped && *stopped) return {};
    // Checked after the question, so the state is asked at least once and once more after the last
    // sleep.
    if (clock.SteadyNow() > deadline) {
      if (!stopped)
        return base::Fail(base::Wrapf(stopped.error(), "asking whether pelmor stopped"));
      return base::Fail(base::Errorf("pelmor has not stopped {} after the agent began its shutdown",
                                     base::FormatDuration(kStopWait)));
    }
    // The sleep fails when ctx ends, and the caller then gets the context's error instead of a
    // timeout.
    if (!clock.Sleep(ctx, kStopPoll)) return base::Fail(ctx.Err().error());
  }
}

base::Status Start(const base::Context& ctx, const base::Logf& say, const AgentStarter& startAgent,
                   const DataFolder& folder) {
  // Refuses with the holder's process id before anything is said or started.
  if (std::optional<int64_t> pid = AgentLockHolder(folder)) {
    return base::Fail(AlreadyRunning(*pid));
  }
  say("starting pelmor");
  if (base::Status s = startAgent(ctx); !s) return s;
  say("pelmor is running and starting its VM; `pelmor doctor` says when your apps serve again");
  return {};
}

}  // namespace pelmor::host
