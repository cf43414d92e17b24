// `pelmor-agent uninstall`: the node taken off this machine in the reverse of the install. The
// node is stopped first and nothing is removed until it has; nothing but the services goes until
// they are deleted; the network and the files go even when one of them fails. The state folder
// (the data volume images and the machine's identity) stays unless asked, and even then only
// inside the data folder.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "agent/host/core/config.h"
#include "agent/host/install/install_roots.h"
#include "agent/nic/offload.h"
#include "agent/platform/process_table.h"
#include "agent/platform/service_control.h"
#include "agent/platform/service_registry.h"
#include "agent/platform/unit_runner.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/registry/registry.h"
#include "base/runner.h"

namespace pelmor::host {

// How long each service has to stop after the stop control, asked once a second; how long the
// uninstall waits for other TAP adapters to go.
inline constexpr base::Duration kServiceStopWait = std::chrono::seconds(120);
inline constexpr base::Duration kTapGoneBound = std::chrono::seconds(15);

struct UninstallDeps {
  const Config& cfg;
  installRoots roots;
  platform::ServiceControl& services;
  platform::ServiceRegistry& registry;
  platform::ProcessTable& processes;
  platform::UnitRunner& units;
  // The stop of the running node (Stop, which falls back to stopNode).
  std::function<base::Status(const base::Context&, const base::Logf&)> stop;
  // Takes the bridge down and gives the adapter its recorded settings back (DestroyBridge).
  std::function<base::Status(const base::Context&, const nic::Offload&)> destroy_bridge;
  // Whether any TAP adapter exists, and the removal of the TAP driver this install put there.
  std::function<bool()> tap_installed;
  std::function<base::Status(const base::Context&, const base::Logf&)> remove_tap_driver;
  base::Clock& clock = base::RealClock();
  // Windows only: runs schtasks and netsh; the registry the install wrote; starts the removal of
  // what this process still holds once it has exited, without waiting for it.
  base::CommandRunner* runner = nullptr;
  registry::Registry* windows_registry = nullptr;
  std::function<base::Status(const std::vector<std::string>& argv)> start_after_exit{};
};

base::Status Uninstall(const base::Context& ctx, UninstallDeps& d, bool delete_data,
                       const base::Logf& log);

// Stops the warden's and the agent's services, then powers the guest off through `qmp_sock`
// whether or not the agent ran.
base::Status stopNode(const base::Context& ctx, platform::ServiceControl& services,
                      platform::UnitRunner& units, const std::string& qmp_sock,
                      const base::Logf& log, base::Clock& clock = base::RealClock());

// Stops one service; whether it was running. An absent service is not running.
base::Result<bool> stopApp(const base::Context& ctx, platform::ServiceControl& services,
                           std::string_view name, const base::Logf& log, base::Clock& clock);

base::Status removeServices(const base::Context& ctx, UninstallDeps& d, const base::Logf& log);
base::Status removeNetwork(const base::Context& ctx, UninstallDeps& d, const base::Logf& log);
base::Status removeTapDriver(const base::Context& ctx, UninstallDeps& d, const base::Logf& log);
// `delete_state`: the uninstall's decision to delete the state folder (asked, and inside the
// data folder).
base::Status removeFiles(UninstallDeps& d, bool delete_state, const base::Logf& log);

// The platform's halves of the steps above (uninstall_linux.cc, uninstall_windows.cc): the
// system's network settings the install changed;
// the system's entries for the command, Installed apps, the logon and the Start menu; and the
// entries of the data folder that could not be removed now, with why.
void removeNetworkSettings(const base::Context& ctx, UninstallDeps& d,
                           std::vector<base::Error>& errs);
void removeSystemEntries(UninstallDeps& d, std::vector<base::Error>& errs);
struct leftover {
  std::string path;
  base::Error why;
};
void removeLeftovers(UninstallDeps& d, const std::vector<leftover>& left,
                     std::vector<base::Error>& errs, const base::Logf& log);

// Whether `folder` may go with the data: absolute, not a root, and strictly inside `prefix`.
bool deletableState(const DataFolder& layout, const std::string& prefix, const std::string& folder);

}  // namespace pelmor::host
