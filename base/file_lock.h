// Exclusive advisory locks between threads and processes, held through a descriptor.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace pelmor::base {

enum class LockTarget {
  kFile,    // a lock file, created (0600) when missing
  kFolder,  // an existing folder (Linux: Windows locks files only, and refuses it as EINVAL)
};

// Opens `path` and takes an exclusive flock(2) on it, waiting while another descriptor holds it;
// the lock lasts until the returned descriptor closes. Each call opens its own descriptor, so two
// threads of one process exclude each other as two processes do. Errors read "open PATH: ..." or
// "flock PATH: ...".
Result<UniqueFd> LockExclusive(const std::string& path, LockTarget target);

// The same, but the wait ends with the context's error once `ctx` is done: the lock is tried
// again every few milliseconds, since flock(2) offers nothing to wait on beside the context.
Result<UniqueFd> LockExclusive(const Context& ctx, const std::string& path, LockTarget target);

// One try without waiting: no descriptor (and no error) when another descriptor holds the lock.
Result<std::optional<UniqueFd>> TryLockExclusive(const std::string& path, LockTarget target);

}  // namespace pelmor::base
