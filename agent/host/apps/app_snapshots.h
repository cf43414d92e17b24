// The steps every app road takes around the guest: the installed (prior) version of an app, the
// stop of its containers, the time stamp of a ring member and the member itself, and the
// "app-members" pull that lists an app's ring.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host/apps/app_ops.h"
#include "agent/host/core/config.h"
#include "agent/quadlet/quadlet.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "shared/api/directive.h"
#include "shared/manifest/snapshot.h"

namespace pelmor::host {

inline constexpr std::string_view kQuiesced = "quiesced";
inline constexpr std::string_view kCrash = "crash";

// The installed version of an app; `present` is false when there is none to use.
struct priorAppInfo {
  bool present = false;
  quadlet::Rendered rendered;
  std::vector<std::string> subdirs;
  std::string raw;
  std::string version;
};
// Never fails: every problem is logged and gives no prior app. `incoming` is the manifest about
// to be applied; the same bytes installed count as no prior app.
priorAppInfo priorApp(const base::Context& ctx, appInstaller& g, std::string_view name,
                      std::string_view incoming, const base::Logf& logf);

// The stamp of a ring member: the configuration's clock, or now.
base::Time takenAt(const Config& cfg);

// Stops the units last to first; a failed stop is logged and the walk goes on. True when every
// unit stopped, so that a member taken afterwards may call itself quiesced.
bool quiesce(const base::Context& ctx, appInstaller& g, const std::vector<std::string>& units,
             const base::Logf& logf);
// kQuiesced when every unit stopped, else kCrash.
std::string_view consistencyAfter(bool all_stopped);

// The member `member` of `app`'s data area with the app's running manifest in its sidecar.
base::Status takeMember(const base::Context& ctx, memberTaker& g, std::string_view app,
                        std::string_view member, std::string_view trigger,
                        std::string_view consistency, const std::optional<manifest::Event>& ev,
                        base::Time at);
// The same with the manifest text given.
base::Status takeMemberOf(const base::Context& ctx, memberTaker& g, std::string_view app,
                          std::string_view raw, std::string_view member, std::string_view trigger,
                          std::string_view consistency, const std::optional<manifest::Event>& ev,
                          base::Time at);

// The event of a member with one reason.
manifest::Event eventOf(base::Time at, std::string_view kind, std::string_view what);

// "app-members": the app's ring as JSON, oldest first.
api::DirectiveOutcome applyAppMembers(const base::Context& ctx, GuestReader* r,
                                      const api::Directive& d);

}  // namespace pelmor::host
