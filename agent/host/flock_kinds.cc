/*
 * Binds four directive kinds to their handlers in the dispatch table. Each entry looks for the
 * guest client in the call, answers with a failure when there is none, wraps the client in a
 * mesher or evictor that lives for that call, and returns the handler's outcome.
 */
#include "agent/host/flock_kinds.h"

#include "agent/host/core/fire_alert.h"
#include "agent/host/guest/guest_client.h"
#include "agent/host/flock/handover.h"
#include "agent/host/flock/unpair.h"

namespace pelmor::host {
namespace {

// The guest client of the call, or the outcome that says there is none.
GuestClient* guestOf(const DirectiveCall& call) { return dynamic_cast<GuestClient*>(call.r.get()); }

api::DirectiveOutcome noGuest(const DirectiveCall& call) {
  return api::Failed(call.d.id, "the guest agent cannot do " + call.d.kind + " yet");
}

}  // namespace

void registerFlockKinds(Dispatcher& dsp, GuestRebooter* rebooter, witnessStarter* witness) {
  // Captures the pointers by value and dereferences them when a directive runs, so neither may be
  // null by then.
  dsp.Register("pair", [rebooter, witness](const DirectiveCall& call) {
    GuestClient* g = guestOf(call);
    if (g == nullptr) return noGuest(call);
    clientMesher mesher(g->client());
    api::DirectiveOutcome out =
        applyPair(call.cfg, call.ctx, mesher, *witness, *rebooter, call.d, call.logf);
    // Alerts that the mesh record is resolved only once the pairing is done; the outcome goes back
    // unchanged either way.
    if (out.state == api::kStateDone) {
      fireAlert(call.ctx, call.n, call.logf, meshRecordResolved(call.cfg));
    }
    return out;
  });
  dsp.Register("unpair", [rebooter](const DirectiveCall& call) {
    GuestClient* g = guestOf(call);
    if (g == nullptr) return noGuest(call);
    clientMesher mesher(g->client());
    // The same client serves twice: wrapped as the mesher, and directly as the status reader.
    return applyUnpair(call.cfg, call.ctx, mesher, *g, *rebooter, call.d, call.logf);
  });
  dsp.Register("handover", [](const DirectiveCall& call) {
    GuestClient* g = guestOf(call);
    if (g == nullptr) return noGuest(call);
    clientEvictor evictor(g->client());
    return applyHandover(call.cfg, call.ctx, evictor, call.d, call.logf);
  });
  dsp.Register("sync", [](const DirectiveCall& call) {
    GuestClient* g = guestOf(call);
    if (g == nullptr) return noGuest(call);
    clientEvictor evictor(g->client());
    return applySync(call.cfg, call.ctx, evictor, call.d, call.logf);
  });
}

}  // namespace pelmor::host
