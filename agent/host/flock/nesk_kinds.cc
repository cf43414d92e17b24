/*
 * Connects two directive kinds to the runner's claim and recheck, whose outcomes go back to the
 * dispatcher.
 */
#include "agent/host/flock/nesk_kinds.h"

namespace pelmor::host {

// The handlers keep the bare pointer and test for null on each call, not at registration.
void registerNeskKinds(Dispatcher& dsp, neskRunner* runner) {
  dsp.Register("nesk-claim", [runner](const DirectiveCall& call) {
    if (runner == nullptr) return api::Failed(call.d.id, "this machine has no nesk client");
    return runner->claim(call.ctx, call.d, call.logf);
  });
  dsp.Register("nesk-recheck", [runner](const DirectiveCall& call) {
    if (runner == nullptr) return api::Failed(call.d.id, "this machine has no nesk client");
    return runner->recheck(call.d, call.logf);
  });
}

}  // namespace pelmor::host
