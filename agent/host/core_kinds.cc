/*
 * Builds a dispatcher whose table maps four directive kinds to their handlers. Each lambda narrows
 * the call to the arguments its handler takes, so the handlers need not know about DirectiveCall.
 */
#include "agent/host/core_kinds.h"

#include "agent/host/alerts/alert_store.h"
#include "agent/host/apps/catalog.h"
#include "agent/host/status.h"

namespace pelmor::host {

Dispatcher coreDispatcher(notify::Notifier* n, base::Logf logf) {
  Dispatcher dsp(n, std::move(logf));
  dsp.Register("status", [](const DirectiveCall& c) { return applyStatus(c.cfg, c.d, c.n); });
  dsp.Register("alert-dismiss", [](const DirectiveCall& c) { return applyAlertDismiss(c.d, c.n); });
  dsp.Register("stop", [](const DirectiveCall& c) { return applyStop(c.cfg, c.d, c.logf); });
  dsp.Register("wish", [](const DirectiveCall& c) { return applyWish(c.cfg, c.d); });
  return dsp;
}

}  // namespace pelmor::host
