/*
 * Takes flock locks in three ways, all starting from OpenForLock: wait until granted, wait until
 * granted or the context is done, or try once. The last two pass LOCK_NB, so a lock held elsewhere
 * shows up as EWOULDBLOCK instead of blocking. In all three, EINTR only leads to another call.
 */
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "base/file_lock.h"

namespace pelmor::base {

namespace {

Result<UniqueFd> OpenForLock(const std::string& path, LockTarget target) {
  // A folder is opened read-only because a directory cannot be opened for writing; flock needs no
  // write access.
  const int flags = target == LockTarget::kFile ? O_RDWR | O_CREAT | O_CLOEXEC
                                                : O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd.valid()) return Fail(Error::FromErrno(errno, "open", path));
  return fd;
}

constexpr Duration kLockRetry = std::chrono::milliseconds(5);

}  // namespace

Result<UniqueFd> LockExclusive(const Context& ctx, const std::string& path, LockTarget target) {
  auto fd = OpenForLock(path, target);
  if (!fd) return fd;
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Fail(Error::FromErrno(errno, "flock", path));
    // The context is looked at only after a failed try, so a free lock is taken even when ctx is
    // already done.
    if (!ctx.WaitFor(kLockRetry)) return Fail(ctx.Err().error());
  }
  return fd;
}

Result<UniqueFd> LockExclusive(const std::string& path, LockTarget target) {
  auto opened = OpenForLock(path, target);
  if (!opened) return opened;
  UniqueFd fd = std::move(*opened);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "flock", path));
  }
  return fd;
}

Result<std::optional<UniqueFd>> TryLockExclusive(const std::string& path, LockTarget target) {
  auto fd = OpenForLock(path, target);
  if (!fd) return Fail(fd.error());
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<UniqueFd>{};
    return Fail(Error::FromErrno(errno, "flock", path));
  }
  return std::optional<UniqueFd>{std::move(*fd)};
}

}  // namespace pelmor::base
