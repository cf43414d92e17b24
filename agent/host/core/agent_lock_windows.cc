#include <fcntl.h>
#include <io.h>

#include "agent/host/core/agent_lock.h"
#include "base/mkdir_all.h"
#include "base/win32.h"

namespace pelmor::host {
namespace {

// Windows' byte-range locks are mandatory: no other handle reads a locked byte. The lock is one
// byte at 4 GiB, far past the process id, so that a client reads the id its holder wrote.
bool lockFarByte(HANDLE file, DWORD flags) {
  OVERLAPPED at{};
  at.OffsetHigh = 1;
  return ::LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

base::win32::UniqueHandle openLockFile(const std::string& path, DWORD access, DWORD disposition) {
  return base::win32::UniqueHandle(
      ::CreateFileW(base::win32::Wide(path).c_str(), access,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                    FILE_ATTRIBUTE_NORMAL, nullptr));
}

// The id written in the lock file; 0 when it holds none yet.
int64_t holderPid(HANDLE file) {
  char buf[32];
  DWORD n = 0;
  OVERLAPPED at{};
  if (!::ReadFile(file, buf, sizeof buf, &n, &at) || n == 0) return 0;
  return internal::lockedPid(std::string_view(buf, n));
}

}  // namespace

base::Result<base::UniqueFd> HoldAgentLock(const DataFolder& folder) {
  const std::string path = AgentLockPath(folder);
  // Windows gives the folders the access their parents pass on.
  if (base::Status made = base::MkdirAll(folder.Dir(path), 0700); !made) {
    return base::Fail(made.error());
  }
  base::win32::UniqueHandle file = openLockFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (!file.valid()) return base::Fail(base::win32::LastError("open", path));
  if (!lockFarByte(file.get(), LOCKFILE_EXCLUSIVE_LOCK)) {
    if (::GetLastError() != ERROR_LOCK_VIOLATION) {
      return base::Fail(base::win32::LastError("flock", path));
    }
    return base::Fail(AlreadyRunning(holderPid(file.get())));
  }
  const std::string text = std::to_string(::GetCurrentProcessId()) + "\n";
  DWORD written = 0;
  if (::SetFilePointer(file.get(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
      !::SetEndOfFile(file.get()) ||
      !::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size()) {
    return base::Fail(base::win32::LastError("write", path));
  }
  // A descriptor of the C runtime, whose close ends the lock.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_RDWR | _O_NOINHERIT);
  if (fd < 0) return base::Fail(base::Error::FromErrno(EMFILE, "open", path));
  file.release();
  return base::UniqueFd(fd);
}

std::optional<int64_t> AgentLockHolder(const DataFolder& folder) {
  base::win32::UniqueHandle file = openLockFile(AgentLockPath(folder), GENERIC_READ, OPEN_EXISTING);
  if (!file.valid()) return std::nullopt;
  // A shared lock is free exactly while no agent holds its exclusive one; closing the handle
  // gives it back.
  if (lockFarByte(file.get(), 0)) return std::nullopt;
  if (::GetLastError() == ERROR_LOCK_VIOLATION) return holderPid(file.get());
  return std::nullopt;
}

}  // namespace pelmor::host
