// The one way every raiser hands an alert to the alert store.
#pragma once

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

// A raise may wait on a slow push endpoint; it never holds its task longer than this.
inline constexpr base::Duration kAlertRaiseBound = std::chrono::seconds(10);

// Raises `al` through `n` (nothing without one), bounded to kAlertRaiseBound. A failed raise is
// logged and forgotten: the alert is recorded already, and the next pass raises it again while
// the condition lasts.
void fireAlert(const base::Context& ctx, notify::Notifier* n, const base::Logf& logf,
               const notify::Alert& al);

namespace internal {
void fireAlert(const base::Context& ctx, notify::Notifier* n, const base::Logf& logf,
               const notify::Alert& al, base::Duration bound);
}  // namespace internal

}  // namespace pelmor::host
