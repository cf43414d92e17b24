// The registration steps both systems take in the same way: config.env, the agent's and the
// warden's services, the update launcher and the icon program laid from the release.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/host/install/install.h"

namespace pelmor::host {

inline constexpr char kUpdateTaskDescription[] = "Keeps Pelmor up to date from its release channel";

// config.env with the bundle lines, the kept settings, the installing user and, for a node that
// kept none, a backup folder in that user's Documents.
base::Status writeInstallConfig(InstallDeps& d, const base::Logf& say);

// The agent's service, the warden's copy of the agent and its service.
base::Status registerNodeServices(InstallDeps& d, const base::Logf& say);

// The release's update launcher laid into the agent folder, and the update task that runs it,
// as `task` describes it for the launcher's path there, registered.
base::Status installUpdateTask(
    InstallDeps& d, const std::string& host, const base::Logf& say,
    const std::function<platform::ServiceRegistration(const std::string& script)>& task);

// A program of the release laid into the agent folder (0755); "staging dir %s has no usable %s:
// %w".
base::Status layProgram(const installRoots& roots, const std::string& host, std::string_view name,
                        const std::string& to);

}  // namespace pelmor::host
