// The guest's routes table in /run/pelmor/routes.json: written whole at every converge, its host
// names rewritten when the flock is renamed. One lock file serialises the two writers, so that a
// rename never waits for a converge's image pulls and neither loses the other's change.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/guestagent/apps/converged_app.h"
#include "agent/guestagent/core/executor.h"
#include "base/error.h"
#include "base/log.h"
#include "shared/routes/table.h"

namespace pelmor::guestagent::internal {

inline constexpr char kRoutesLockPath[] = "/run/pelmor/routes.lock";
inline constexpr char kFilesGate[] = "/run/pelmor/files/gate.key";
inline constexpr char kMealieGate[] = "/run/pelmor/mealie/settings/REVERSE_PROXY_AUTH_SECRET";
inline constexpr char kMealieGateHeader[] = "X-Mealie-Reverse-Proxy-Secret";

// The value of FLOCK_NAME= in mdns.env, without blanks and double quotes; empty without one.
std::string flockName(Executor& executor);
// The flock mDNS name, the short mDNS name and the remote-access name; none without a flock.
std::vector<std::string> hostsFor(std::string_view flock, std::string_view app);
std::vector<routes::App> routesFor(std::string_view flock, const std::vector<convergedApp>& apps);
// Replaces the file whole (a temporary beside it renamed over it), so a reader or a kill mid-way
// never leaves a torn table.
base::Status putRoutes(Executor& executor, const std::vector<routes::App>& entries);
// Under the routes lock: the flock name read, the entries built and written.
base::Status writeRoutes(Executor& executor, const std::vector<convergedApp>& apps,
                         const std::string& lock_path = kRoutesLockPath);
// Under the routes lock: every entry's host names formed from `flock`; problems are logged.
void renameRoutes(Executor& executor, std::string_view flock, const base::Logf& log,
                  const std::string& lock_path = kRoutesLockPath);

}  // namespace pelmor::guestagent::internal
