#include <fcntl.h>
#include <io.h>

#include "base/file_lock.h"
#include "base/win32.h"

namespace pelmor::base {
namespace {

constexpr Duration kLockRetry = std::chrono::milliseconds(5);

// The lock covers every byte a file could have, so that two holders can never overlap apart.
bool LockWhole(HANDLE file, DWORD flags) {
  OVERLAPPED at{};
  return ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | flags, 0, MAXDWORD, MAXDWORD, &at) != 0;
}

Result<win32::UniqueHandle> OpenForLock(const std::string& path, LockTarget target) {
  if (target == LockTarget::kFolder) {
    // Windows keeps byte-range locks on files only; a folder's lock is a lock file inside it.
    return Fail(Error::FromErrno(EINVAL, "open", path));
  }
  win32::UniqueHandle file(::CreateFileW(win32::Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return Fail(win32::LastError("open", path));
  return file;
}

// The locked handle as a descriptor of the C runtime, whose close releases the lock.
Result<UniqueFd> AsDescriptor(win32::UniqueHandle file, const std::string& path) {
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_RDWR | _O_NOINHERIT);
  if (fd < 0) return Fail(Error::FromErrno(EMFILE, "open", path));
  file.release();
  return UniqueFd(fd);
}

}  // namespace

Result<UniqueFd> LockExclusive(const Context& ctx, const std::string& path, LockTarget target) {
  auto file = OpenForLock(path, target);
  if (!file) return Fail(file.error());
  while (!LockWhole(file->get(), LOCKFILE_FAIL_IMMEDIATELY)) {
    if (::GetLastError() != ERROR_LOCK_VIOLATION) return Fail(win32::LastError("flock", path));
    if (!ctx.WaitFor(kLockRetry)) return Fail(ctx.Err().error());
  }
  return AsDescriptor(std::move(*file), path);
}

Result<UniqueFd> LockExclusive(const std::string& path, LockTarget target) {
  auto file = OpenForLock(path, target);
  if (!file) return Fail(file.error());
  if (!LockWhole(file->get(), 0)) return Fail(win32::LastError("flock", path));
  return AsDescriptor(std::move(*file), path);
}

}  // namespace pelmor::base
