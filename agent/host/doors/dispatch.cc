/*
 * Takes a directive from its door to its outcome. run decides where the work happens: inline in
 * the caller, or in a task of the act lane, which an act must claim first. Both ways go through
 * dispatch, which applies the local-only gate, then looks up the handler or falls back to
 * applyDirective. finish delivers a final outcome, and applyStop cancels the agent with the cause
 * that shuttingDown recognises.
 */
#include "agent/host/doors/dispatch.h"

#include "agent/host/doors/controller_directives.h"

namespace pelmor::host {

bool shuttingDown(const base::Context& ctx) {
  // The error may be read only when the status is a failure, so the order of the two tests
  // matters.
  base::Status cause = ctx.Cause();
  return !cause && cause.error().Is(kErrShutdown);
}

Dispatcher::Dispatcher(notify::Notifier* n, base::Logf logf) : n_(n), logf_(std::move(logf)) {}

void Dispatcher::Register(std::string kind, DirectiveHandler handler) {
  handlers_.insert_or_assign(std::move(kind), std::move(handler));
}

api::DirectiveOutcome Dispatcher::dispatch(const base::Context& ctx, const Config& cfg,
                                           const api::Directive& d, Origin origin,
                                           const std::shared_ptr<GuestReader>& r,
                                           const PassTools& tools) const {
  // The gate stands before the lookup, so neither a registered handler nor the fallback sees a
  // local-only kind that came through another door.
  if (origin != Origin::kLocal && isLocalOnly(d.kind)) {
    logf_("directive kind={} refused: local-only, and this one arrived from the {}", d.kind,
          originText(origin));
    return api::Failed(d.id,
                       "kind " + d.kind + " is accepted only on this machine's local admin socket");
  }
  auto it = handlers_.find(d.kind);
  if (it == handlers_.end()) {
    return applyDirective(ctx, d, tools.cr.get(), tools.up.get(), n_, logf_, cfg.beat);
  }
  // The call object holds references to these arguments, so a handler must not keep it beyond its
  // return.
  return it->second(DirectiveCall{ctx, cfg, d, origin, r, n_, logf_, tools});
}

std::pair<api::DirectiveOutcome, bool> run(const base::Context& ctx, const Config& cfg,
                                           const Dispatcher& dsp, const api::Directive& d,
                                           Origin origin, std::optional<LocalRequest> rq,
                                           const std::shared_ptr<GuestReader>& r,
                                           const PassTools& tools) {
  ActLane* lane = cfg.acts;
  const bool act = isOffLoopAct(d.kind);
  // Without a lane even acts run inline and hold up the caller until they finish.
  if (lane == nullptr || (!act && !isOffLoopPull(d.kind))) {
    return {dsp.dispatch(ctx, cfg, d, origin, r, tools), true};
  }
  if (act) {
    // Claimed here rather than in the task, so a second act is refused at once. During a stop the
    // holder reads "stop of this agent", which gives "busy: a stop of this agent is in progress on
    // this machine; try again when it finishes".
    auto [held, ok] = lane->claim(d.kind);
    if (!ok) {
      dsp.logf()("directive kind={} refused: busy with {}", d.kind, held);
      return {api::Failed(d.id, "busy: a " + held +
                                    " is in progress on this machine; try again when it finishes"),
              true};
    }
  }
  // The task owns copies of everything it uses; the dispatcher lives as long as the agent.
  lane->startOffLoop(
      d.id,
      [ctx, cfg, &dsp, d, origin, rq = std::move(rq), r, tools]() mutable {
        api::DirectiveOutcome o = dsp.dispatch(ctx, cfg, d, origin, r, tools);
        return ActResult{d, std::move(o), std::move(rq)};
      },
      act);
  // The empty outcome is only a placeholder; with false the caller must not deliver it.
  return {api::DirectiveOutcome{}, false};
}

void finish(std::vector<api::DirectiveOutcome>& pending, const base::Logf& logf, ActResult result) {
  (void)logf;  // the reload of installed apps after app acts, which logs, comes with them
  if (result.rq) {
    result.rq->resp->Post(std::move(result.o));
    return;
  }
  // An outcome without an id cannot be matched to a directive, so it is dropped.
  if (!result.o.id.empty()) pending.push_back(std::move(result.o));
}

api::DirectiveOutcome applyStop(const Config& cfg, const api::Directive& d,
                                const base::Logf& logf) {
  auto [busy, stopping] = cfg.acts ? cfg.acts->state() : std::pair<std::string, bool>{};
  if (!stopping && cfg.down) {
    std::string detail = "pelmor is stopping; its VM powers off cleanly";
    // With "x" in flight the detail becomes "aborted the x in flight; pelmor is stopping; its VM
    // powers off cleanly".
    if (!busy.empty()) detail = "aborted the " + busy + " in flight; " + detail;
    logf("stop: asked on the admin socket -- {}", detail);
    // This cause makes the lane's stopAfter abort the act in flight instead of waiting for it.
    cfg.down(base::Error(kErrShutdown));
    return api::Done(d.id, detail);
  }
  return api::Failed(d.id,
                     "the agent is already stopping and leaves the VM running; run `pelmor stop` "
                     "again once it has stopped");
}

}  // namespace pelmor::host
