// The installer's operations on this machine, over the real layers: the install from the channel
// (or PELMOR_ARTIFACTS' folder), the wait for the installed node, and the uninstall. The command
// words of pelmor-agent hand these to runInstall and runUninstall.
#pragma once

#include "agent/host/core/data_folder.h"
#include "agent/host/install/install_command.h"

namespace pelmor::host {

InstallerOps ThisMachineInstaller(const DataFolder& folder);

}  // namespace pelmor::host
