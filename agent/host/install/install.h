// `pelmor-agent install`: a signed release, from the release channel or from a folder holding a
// channel tree, laid into the data folder as a node; the node already there stopped first, the
// services registered, everything flushed to disk. Nothing that did not verify is laid down.
#pragma once

#include <functional>
#include <string>

#include "agent/host/core/environment.h"
#include "agent/host/install/install_config.h"
#include "agent/host/install/install_roots.h"
#include "agent/host/install/shortcut.h"
#include "agent/platform/account_info.h"
#include "agent/platform/process_table.h"
#include "agent/platform/service_registry.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/registry/registry.h"
#include "base/runner.h"
#include "shared/atomicfile/filesystem.h"

namespace pelmor::host {

// The maker's release channel, used when PELMOR_CHANNEL_URL names none.
inline constexpr char kDefaultChannel[] = "https://releases.pelmor.org";

// The operations of an install on this machine.
struct InstallDeps {
  installRoots roots;
  // The installer's environment: looked up, and its PELMOR_ variables written into config.env.
  Environment& env;
  Environ environment;
  base::CommandRunner& runner;
  platform::ServiceRegistry& registry;
  platform::AccountInfo& accounts;
  platform::ProcessTable& processes;
  // Stops the node installed here, when there is one (stopNode with its QMP socket).
  std::function<base::Status(const base::Context&, const base::Logf& say)> stop_node;
  // Builds the network bridge over the household's adapter (buildBridge).
  std::function<base::Status(const base::Context&, const base::Logf& say)> build_bridge;
  base::Clock& clock = base::RealClock();
  // Windows only: the registry the install writes (the icon at logon, the machine PATH, Installed
  // apps), and the writer of the Start menu's shortcut.
  registry::Registry* windows_registry = nullptr;
  std::function<base::Status(const shortcutSpec&)> write_shortcut{};
  // Where the install's links (the current trees', the command's) are made; null: the system's
  // files.
  atomicfile::internal::Filesystem* links = nullptr;
};

// relink through the install's links.
base::Status installLink(InstallDeps& d, const std::string& target, const std::string& link);

base::Status Install(const base::Context& ctx, InstallDeps& d, const base::Logf& say,
                     const base::Logf& log);

// The host release in `host` and the VM image in `image` laid into the data folder, then
// registered (layDownOS).
base::Status layDown(const base::Context& ctx, InstallDeps& d, const std::string& host,
                     const std::string& image, const base::Logf& say, const base::Logf& log);

// The VM image and its manifest from `source` into guest-image (and the manifest into the
// state folder's guest-release.json); a source without an image keeps the installed one.
base::Status layDownImage(const installRoots& roots, const std::string& source,
                          const base::Logf& say);

// The release id of the installed VM image, or empty.
std::string installedImage(const installRoots& roots);

// Registration with the system: config.env, the services, the warden's copy, the update
// launcher and its task, the icon program, the command's link, and the network bridge.
base::Status layDownOS(const base::Context& ctx, InstallDeps& d, const std::string& host,
                       const base::Logf& say);

// Ends every running pelmor-tray.exe, waiting up to 10 s for each; nothing is reported.
void endTrays(platform::ProcessTable& processes);

// endTrays, then the installed node stopped.
base::Status stopRunning(const base::Context& ctx, InstallDeps& d, const base::Logf& say);

// Flushes every folder and regular file under the data folder to disk, passing over links and
// other entries.
base::Status flushInstall(const installRoots& roots, const base::Logf& say);

}  // namespace pelmor::host
