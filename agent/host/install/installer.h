// The installer's operations on this machine, over the real layers: the install from the channel
// (or PELMOR_ARTIFACTS' folder), the wait for the installed node, and the uninstall. The command
// words of pelmor-agent hand these to runInstall and runUninstall.
#pragma once

#include <functional>
#include <memory>

#include "agent/host/core/data_folder.h"
#include "agent/host/install/install_command.h"
#include "agent/host/network/host_network.h"
#include "base/runner.h"
#include "shared/atomicfile/filesystem.h"

namespace pelmor::host {

InstallerOps ThisMachineInstaller(const DataFolder& folder);

#ifdef _WIN32
// What a run of the whole install and uninstall on a machine that cannot do all of it (Wine)
// puts in place of the system's: the runner of the installer's commands (null: the system's),
// the host network under the bridge (null: thisSystemNetwork over that runner), and where the
// install's links are made (null: the system's files). Each lives as long as the operations.
struct InstallerSeams {
  base::CommandRunner* runner = nullptr;
  std::function<std::unique_ptr<SystemNetwork>(base::CommandRunner&)> network{};
  atomicfile::internal::Filesystem* links = nullptr;
};
InstallerOps ThisMachineInstaller(const DataFolder& folder, InstallerSeams seams);
#endif

}  // namespace pelmor::host
