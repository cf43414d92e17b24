/*
 * Makes the lock file's folder before asking for the exclusive lock, because a lock file cannot be
 * created in a missing folder.
 */
#include "agent/guestagent/core/run_lock.h"

#include "base/file_lock.h"
#include "base/mkdir_all.h"

namespace pelmor::guestagent::internal {

base::Result<base::UniqueFd> runLock(const base::Context& ctx, const std::string& path) {
  if (auto made = base::MkdirAll(path.substr(0, path.rfind('/')), 0755); !made) {
    return base::Fail(made.error());
  }
  return base::LockExclusive(ctx, path, base::LockTarget::kFile);
}

}  // namespace pelmor::guestagent::internal
