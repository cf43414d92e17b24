// The installer's operations on this machine, over the real layers: the install from the channel
// (or PELMOR_ARTIFACTS' folder), the wait for the installed node, and the uninstall. The command
// words of pelmor-agent hand these to runInstall and runUninstall.
#pragma once

#include <functional>
#include <memory>

#include "agent/host/core/data_folder.h"
#include "agent/host/install/install_command.h"
#include "agent/host/network/host_network.h"
#include "agent/platform/account_info.h"
#include "agent/platform/process_table.h"
#include "agent/platform/service_registry.h"
#include "agent/platform/shell_link.h"
#include "base/runner.h"
#include "shared/atomicfile/filesystem.h"

namespace pelmor::host {

InstallerOps ThisMachineInstaller(const DataFolder& folder);

#ifdef _WIN32
// What a run of the whole install and uninstall on a machine that cannot do all of it (Wine)
// puts in place of the system's, each empty one being this machine's own: the runner of the
// installer's commands, the host network under the bridge (thisSystemNetwork over that runner),
// where the install's links are made (the system's files), and the platform's layers: the
// service registrations, the running processes, the installing account and the shell's link
// object. Each lives as long as the operations.
struct InstallerSeams {
  base::CommandRunner* runner = nullptr;
  std::function<std::unique_ptr<SystemNetwork>(base::CommandRunner&)> network{};
  atomicfile::internal::Filesystem* links = nullptr;
  std::function<std::unique_ptr<platform::ServiceRegistry>()> services{};
  std::function<std::unique_ptr<platform::ProcessTable>()> processes{};
  std::function<std::unique_ptr<platform::AccountInfo>()> accounts{};
  std::function<base::Result<std::unique_ptr<platform::ShellLink>>()> shell_link{};
};
InstallerOps ThisMachineInstaller(const DataFolder& folder, InstallerSeams seams);
#endif

}  // namespace pelmor::host
