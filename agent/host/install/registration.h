// What a Windows install writes into the registry beside its services, and what the uninstall
// takes out again, over the registry seam: the icon at the installing user's logon, the command's
// folder on the machine PATH, the Installed-apps entry and the bridge's spanning-tree setting.
#pragma once

#include <string>

#include "base/error.h"
#include "base/log.h"
#include "base/registry/registry.h"

namespace pelmor::host {

inline constexpr char kUninstallKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Pelmor";
inline constexpr char kEnvironmentKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
inline constexpr char kBridgeServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\MsBridge";
inline constexpr char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr char kRunOnceKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
inline constexpr char kLogonValue[] = "Pelmor";

// "Pelmor" under the user's Run (the icon program) and RunOnce (the same with --open); nothing
// for an unknown user.
base::Status runAtLogon(registry::Registry& reg, const std::string& user, const std::string& tray);
// Both values deleted; a missing key or value is fine.
base::Status offLogon(registry::Registry& reg, const std::string& user);

// `folder` appended to the machine Path once (noticed as "adding %s to the system PATH"), and
// taken off again; a Path that needs no change is left as it is.
base::Status putOnPath(registry::Registry& reg, const std::string& folder, const base::Logf& say);
base::Status offPath(registry::Registry& reg, const std::string& folder);

// The Installed-apps entry for the agent at `agent` in `data_folder`, installed on `day`
// (YYYYMMDD); and its removal.
base::Status registerUninstall(registry::Registry& reg, const std::string& agent,
                               const std::string& data_folder, const std::string& release,
                               const std::string& day);
base::Status unregisterUninstall(registry::Registry& reg);

// The bridge service's spanning tree turned off (DisableSTA 1), and the value deleted again.
base::Status disableBridgeSTA(registry::Registry& reg);
base::Status restoreBridgeSTA(registry::Registry& reg);

// The all-users Start menu's programs folder joined with "Pelmor.lnk" (Windows only).
base::Result<std::string> startMenuPath();

}  // namespace pelmor::host
