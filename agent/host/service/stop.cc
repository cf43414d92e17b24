#include "agent/host/service/stop.h"

#include "agent/host/core/beat.h"
#include "agent/host/service/warden.h"
#include "base/duration.h"
#include "shared/api/submit.h"

namespace pelmor::host {

void shutDown(const Config& cfg, const base::Context& ctx, platform::UnitRunner& units,
              const base::Logf& logf) {
  auto [bctx, release] = budget(cfg.beat, base::WithoutCancel(ctx), kShutDownBudget);
  logf("shutting down: powering the guest off cleanly");
  base::Status off = platform::PowerOffGuest(bctx, units, cfg.qmp_sock, logf);
  if (!off) {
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
    const bool nobody = err.Is(api::kErrNoAgent) && !err.IsPermission();
    if (!nobody && out_of_time) {
      err = base::Wrapf(err, "no outcome within {}", base::FormatDuration(answer_bound));
    }
    if (nobody || out_of_time) {
      say("the agent does not answer ({}); stopping pelmor through the service manager", err);
      return stopNode(ctx);
    }
    if (err.Is(api::kErrNoOutcome)) {
      say("the agent hung up without answering; waiting for it to stop");
      return waitStopped(ctx, services, clock);
    }
    return base::Fail(err);
  }
  if (o->state != api::kStateDone) return base::Fail(base::Error(o->detail));
  say("{}", o->detail);
  return waitStopped(ctx, services, clock);
}

}  // namespace internal

base::Status Stop(const Config& cfg, const base::Context& ctx, const base::Logf& say,
                  const StopNode& stopNode, platform::ServiceControl& services,
                  base::Clock& clock) {
  return internal::stop(cfg, ctx, say, stopNode, services, clock, kStopAnswerBound);
}

base::Status waitStopped(const base::Context& ctx, platform::ServiceControl& services,
                         base::Clock& clock) {
  const base::SteadyTime deadline = clock.SteadyNow() + kStopWait;
  while (true) {
    base::Result<bool> stopped = platform::ServiceStopped(services, kAgentService);
    if (stopped && *stopped) return {};
    if (clock.SteadyNow() > deadline) {
      if (!stopped)
        return base::Fail(base::Wrapf(stopped.error(), "asking whether pelmor stopped"));
      return base::Fail(base::Errorf("pelmor has not stopped {} after the agent began its shutdown",
                                     base::FormatDuration(kStopWait)));
    }
    if (!clock.Sleep(ctx, kStopPoll)) return base::Fail(ctx.Err().error());
  }
}

base::Status Start(const base::Context& ctx, const base::Logf& say,
                   const AgentStarter& startAgent) {
  say("starting pelmor");
  if (base::Status s = startAgent(ctx); !s) return s;
  say("pelmor is running and starting its VM; `pelmor doctor` says when your apps serve again");
  return {};
}

}  // namespace pelmor::host
