// The registration steps both systems take in the same way: config.env, the agent's and the
// warden's services, the update launcher and the icon program laid from the release.
#pragma once

#include <string>
#include <string_view>

#include "agent/host/install/install.h"

namespace pelmor::host {

// config.env with the bundle lines, the kept settings, the installing user and, for a node that
// kept none, a backup folder in that user's Documents.
base::Status writeInstallConfig(InstallDeps& d, const base::Logf& say);

// The agent's service, the warden's copy of the agent and its service.
base::Status registerNodeServices(InstallDeps& d, const base::Logf& say);

// The release's update launcher laid into the agent folder; its path there.
base::Result<std::string> layLauncher(const installRoots& roots, const std::string& host);

// A program of the release laid into the agent folder (0755); "staging dir %s has no usable %s:
// %w".
base::Status layProgram(const installRoots& roots, const std::string& host, std::string_view name,
                        const std::string& to);

}  // namespace pelmor::host
