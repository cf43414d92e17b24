/*
 * Turns an agent-update directive into one start of the update task, checking in turn for an
 * updater, a usable payload and a version that differs from the running one. A Done outcome means
 * that the version already runs or that the task was started, not that the update has finished.
 * Only a failed start raises an alert; the refusals before it are just logged and answered.
 */
#include "agent/host/service/self_updater.h"

#include "agent/host/core/escalate.h"
#include "base/json.h"

namespace pelmor::host {

api::DirectiveOutcome applyAgentUpdate(const base::Context& ctx, const api::Directive& d,
                                       selfUpdater* su, notify::Notifier* n, Beat* beat,
                                       const base::Logf& logf) {
  if (su == nullptr || d.payload.empty()) {
    logf("directive kind=agent-update ignored (no self-updater/payload on this node)");
    return api::Failed(d.id, "no self-updater on this machine");
  }
  base::Result<api::AgentUpdate> want = base::DecodeJson<api::AgentUpdate>(d.payload);
  // Folded into the decode error, so an empty version gets the same "bad payload" answer as broken
  // JSON.
  if (want && want->version.empty()) want = base::Fail(base::Error("no version"));
  if (!want) {
    logf("directive agent-update: bad payload: {}", want.error());
    return api::Failed(d.id, "bad payload");
  }
  if (su->Current() == want->version) {
    logf("directive agent-update: already running {}; nothing to do", want->version);
    return api::Done(d.id);
  }
  auto [budgeted, cancel] = beat != nullptr ? beat->budget(ctx, std::chrono::seconds(30))
                                            : base::WithTimeout(ctx, std::chrono::seconds(30));
  logf("directive kind=agent-update: converging to {} via the update unit", want->version);
  auto [message, started] = su->Trigger(budgeted, want->version);
  cancel();
  if (!started) {
    logf("directive agent-update: could not start the update unit: {}", started.error());
    // Uses ctx and not the 30-second budget, which is already cancelled here and may have run out
    // in the trigger.
    escalate(ctx, n, logf, "pelmor-agent", "agent self-update", want->version, "; nothing changed",
             started.error());
    return api::Failed(d.id, started.error().message());
  }
  logf("directive agent-update: {}", message);
  return api::Done(d.id);
}

}  // namespace pelmor::host
