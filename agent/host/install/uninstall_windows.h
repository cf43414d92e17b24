// The Windows uninstall's own steps beside the shared ones: the TAP-Windows driver this product's
// setup installed, and the start of the removal that outlives this process.
#pragma once

#include <string>
#include <vector>

#include "agent/host/install/uninstall.h"

namespace pelmor::host {

// The driver's own uninstaller run silently in place, its folder removed, its driver-store
// packages deleted and its service deleted; the marker goes with it.
base::Status removeTapDriverPackage(const base::Context& ctx, UninstallDeps& d,
                                    const base::Logf& log);

// Starts `argv` hidden, in a process group of its own and out of this process's job (inside it
// when the job refuses that), and lets it run on after this process has exited.
base::Status startAfterExit(const std::vector<std::string>& argv);

}  // namespace pelmor::host
