// What both systems' installers do alike: the environment the install records, the stop of the
// node installed here, and the wait for the installed agent.
#pragma once

#include "agent/host/core/data_folder.h"
#include "agent/host/install/install_command.h"
#include "agent/host/install/install_config.h"

namespace pelmor::host {

// This process's environment, as name and value pairs.
Environ processEnviron();

// The node installed in `folder` stopped through its services (stopNode with its QMP socket).
base::Status stopInstalled(const base::Context& ctx, const DataFolder& folder,
                           const base::Logf& say);

// InstallWait over the agent's service log and program in `folder`.
base::Status installWaitFor(const base::Context& ctx, const DataFolder& folder,
                            const base::Logf& say);

}  // namespace pelmor::host
