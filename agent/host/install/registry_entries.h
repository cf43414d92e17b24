// What the install writes into the Windows registry and the uninstall takes out again: the
// Installed-apps entry (kept current by the agent at each start), the icon's start at the
// installing user's logon, the command's folder on the machine PATH, and the bridge's spanning
// tree turned off. Written over the registry seam, so that the same code runs against Windows'
// own registry and the tests' one.
#pragma once

#include <functional>
#include <string>

#include "agent/host/core/data_folder.h"
#include "base/error.h"
#include "base/registry/registry.h"

namespace pelmor::host {

inline constexpr char kInstalledAppsKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Pelmor";
inline constexpr char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr char kRunOnceKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
inline constexpr char kLogonValue[] = "Pelmor";
inline constexpr char kMachineEnvironmentKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
inline constexpr char kBridgeServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\MsBridge";

// The Installed-apps entry's values, in their order (installedAppsValues); the first failure is
// returned. `day` is YYYYMMDD.
base::Status registerUninstall(registry::Registry& reg, const std::string& agent,
                               const std::string& data_folder, const std::string& release,
                               const std::string& day);
// At the agent's start: an existing entry's DisplayVersion set to `release` when it differs,
// and its EstimatedSize to what the files under `data_folder` hold, in KiB. An install without
// an entry is left so.
base::Status listEntry(registry::Registry& reg, const std::string& release,
                       const std::string& data_folder);
// listEntry of this machine's install under `folder`, at the agent's start. Linux keeps no list
// of installed programs: there is nothing to record.
base::Status ListThisInstall(const std::string& release, const DataFolder& folder);
// The entry deleted; a missing one is fine.
base::Status unlistEntry(registry::Registry& reg);

// The icon program `tray` (quoted when it needs quoting) under the user's Run, and with
// " --open" under RunOnce; nothing for an empty user.
base::Status runAtLogon(registry::Registry& reg, const std::string& user, const std::string& tray);
// Both values deleted; a missing key or value is fine, as is an empty user.
base::Status offLogon(registry::Registry& reg, const std::string& user);

// The machine Path with `folder` appended as an expandable text, unless an element already
// names it; whether it was changed. `announce` tells the running programs (the environment
// change broadcast) after a change.
base::Result<bool> onMachinePath(registry::Registry& reg, const std::string& folder,
                                 const std::function<void()>& announce);
// The machine Path without every element naming `folder`; whether it was changed.
base::Result<bool> offMachinePath(registry::Registry& reg, const std::string& folder,
                                  const std::function<void()>& announce);

// The bridge service's spanning tree turned off (DisableSTA = 1), and back to its default (the
// value deleted; a missing key or value is fine; "the bridge's DisableSTA value: %w").
base::Status disableBridgeSTA(registry::Registry& reg);
base::Status restoreBridgeSTA(registry::Registry& reg);

}  // namespace pelmor::host
