/*
 * Opens the target, then blocks in flock until the lock is granted, and hands back the descriptor
 * that holds it.
 */
#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace pelmor::base {

Result<UniqueFd> LockExclusive(const std::string& path, LockTarget target) {
  const int flags = target == LockTarget::kFile ? O_RDWR | O_CREAT | O_CLOEXEC
                                                : O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd.valid()) return Fail(Error::FromErrno(errno, "open", path));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    // A signal can interrupt the wait with EINTR; the lock is then asked for again.
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "flock", path));
  }
  return fd;
}

}  // namespace pelmor::base
