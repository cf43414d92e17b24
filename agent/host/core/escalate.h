// The event alert with which an upgrade-like step that failed tells the household.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

// The alert for `subject`'s `kind` step to `target` that failed with `cause`; `after` says what
// happened next (" and rolled back", or "" for nothing).
notify::Alert escalationAlert(std::string_view subject, std::string_view kind,
                              std::string_view target, std::string_view after,
                              const base::Error& cause);

// Raises escalationAlert through fireAlert.
void escalate(const base::Context& ctx, notify::Notifier* n, const base::Logf& logf,
              std::string_view subject, std::string_view kind, std::string_view target,
              std::string_view after, const base::Error& cause);

}  // namespace pelmor::host
