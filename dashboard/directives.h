// The directive kinds the dashboard sends, how long a handler waits for each, and the pattern of
// sending one and then waiting for the guest's records to show it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "dashboard/admin_port.h"

namespace pelmor::dashboard {

struct DirectiveKind {
  std::string_view kind;
  // The wait a handler gives Submit. For the long acts it is a background task's, under a fresh
  // context of its own: the browser is answered at once.
  base::Duration wait;
};

namespace kinds {
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
// One app name, or several joined by single spaces with "files" first.
inline constexpr DirectiveKind kAppInstall{"app-install", hours(1)};
inline constexpr DirectiveKind kWish{"wish", seconds(30)};
inline constexpr DirectiveKind kAlertDismiss{"alert-dismiss", seconds(30)};
inline constexpr DirectiveKind kNeskRecheck{"nesk-recheck", seconds(30)};
inline constexpr DirectiveKind kNeskClaim{"nesk-claim", seconds(30)};
inline constexpr DirectiveKind kAppUsage{"app-usage", seconds(10)};
inline constexpr DirectiveKind kAppCacheEmpty{"app-cache-empty", seconds(120)};
inline constexpr DirectiveKind kConfigSet{"config-set", seconds(30)};
inline constexpr DirectiveKind kBackupNow{"backup-now", seconds(30)};
inline constexpr DirectiveKind kBackupFolder{"backup-folder", seconds(180)};
inline constexpr DirectiveKind kBackupList{"backup-list", seconds(120)};
inline constexpr DirectiveKind kBackupRestore{"backup-restore", minutes(20)};
// 30 s from the app page and the undo confirmation; a page fragment gives 10 s, the
// confirmation of a restore from a backup 120 s.
inline constexpr DirectiveKind kAppMembers{"app-members", seconds(30)};
inline constexpr DirectiveKind kAppRestore{"app-restore", minutes(20)};
inline constexpr DirectiveKind kAppUninstall{"app-uninstall", minutes(20)};
}  // namespace kinds

// Sends `payload` as a directive of `kind` and waits `wait` (the kind's own when not given)
// under `ctx`. The outcome's detail when its state is "done"; otherwise an error whose text is
// what the household is shown: Submit's error, or the outcome's detail.
base::Result<std::string> Send(const base::Context& ctx, AdminPort& port, const DirectiveKind& kind,
                               std::string payload,
                               std::optional<base::Duration> wait = std::nullopt);

// "outcome={ID:x State:done Detail:…} err=<nil>": what came back, as Go prints the outcome with
// %+v and the error with %v, for the log.
std::string OutcomeWords(const base::Result<api::DirectiveOutcome>& outcome);

// After a "done" outcome: tests `holds` against the guest's records every 200 ms until it
// holds, `view_wait` has passed or `ctx` ends. Stopping for any reason is no error: the page
// that follows is right either way, only perhaps not yet up to date.
void AwaitView(const base::Context& ctx, base::Duration view_wait,
               const std::function<bool()>& holds);

}  // namespace pelmor::dashboard
