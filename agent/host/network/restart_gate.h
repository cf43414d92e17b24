// The restart gate: a Windows bridge is usable only after a full restart of Windows, so while
// the machine has not booted cold since the install built it the agent refuses to run and tells
// the household to restart. The install command asks the same question for its exit code.
#pragma once

#include <string>

#include "agent/host/network/bridge_record.h"
#include "agent/host/core/config.h"
#include "agent/host/service/power_readings.h"
#include "agent/nic/offload.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

// Whether a bridge built on this platform needs a restart before it carries the guest: a
// Windows bridge does; a Linux bridge carries it at once.
#ifdef _WIN32
inline constexpr bool kBridgeOwesRestart = true;
#else
inline constexpr bool kBridgeOwesRestart = false;
#endif

// The key of the critical alert the gate keeps open while a restart is owed.
inline constexpr char kInstallRestartKey[] = "install-restart";

// Called by the installer after building the bridge: starts a record built at `built` (already
// restarted where the bridge owes none) unless one exists, whose build time and restart flag are
// kept; takes the offload keys of `offload` when they are set and name another adapter; writes
// the record. A read error comes back unchanged.
base::Status keepBuiltBridge(const std::string& path, const nic::Offload& offload,
                             base::OffsetTime built, bool owes_restart = kBridgeOwesRestart);

// True when the agent must not start: the bridge record says a restart is owed and `power` has
// seen no cold boot since the build. The first start after one marks the record and resolves the
// alert. Fails open: an unreadable record or boot record lets the agent start.
bool restartGate(const Config& cfg, const base::Context& ctx, PowerReadings& power,
                 notify::Notifier* store, const base::Logf& logf);

// True while the install on this machine still owes a restart; writes and raises nothing.
bool InstallOwesRestart();

namespace internal {
bool installOwesRestart(const std::string& path, PowerReadings& power);
}  // namespace internal

}  // namespace pelmor::host
