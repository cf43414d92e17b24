// One agent per data folder: a lock file in the folder's run folder that the agent holds for its
// whole life, with its process id inside, so that a second agent is refused before it touches the
// admin socket or the guest, and a client can tell whether an agent still runs there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/host/core/data_folder.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace pelmor::host {

std::string AgentLockPath(const DataFolder& folder);

// Takes the lock (making the run folder when it is missing) and writes this process's id into it;
// the lock lasts until the descriptor closes. Another agent holding it fails with "pelmor is
// already running here (pid N)".
base::Result<base::UniqueFd> HoldAgentLock(const DataFolder& folder);

// The process id of the agent that holds the lock (0 when it has not written it yet); none when
// no agent holds it. Makes nothing.
std::optional<int64_t> AgentLockHolder(const DataFolder& folder);

// "pelmor is already running here (pid N)".
base::Error AlreadyRunning(int64_t pid);

namespace internal {
// The process id a lock file's text holds; 0 for anything else.
int64_t lockedPid(std::string_view text);
}  // namespace internal

}  // namespace pelmor::host
