/*
 * Delivers an alert under a context with a time limit and reports failure only to the log. The
 * inner function takes the limit as an argument, which lets a test use a short one.
 */
#include "agent/host/core/fire_alert.h"

namespace pelmor::host {

namespace internal {
void fireAlert(const base::Context& ctx, notify::Notifier* n, const base::Logf& logf,
               const notify::Alert& al, base::Duration bound) {
  if (n == nullptr) return;
  auto [bounded, cancel] = base::WithTimeout(ctx, bound);
  base::Status s = n->Notify(bounded, al);
  cancel();
  if (!s) logf("alert delivery failed ({} {}): {}", al.key, al.kind, s.error());
}
}  // namespace internal

void fireAlert(const base::Context& ctx, notify::Notifier* n, const base::Logf& logf,
               const notify::Alert& al) {
  internal::fireAlert(ctx, n, logf, al, kAlertRaiseBound);
}

}  // namespace pelmor::host
