#include <cerrno>

#include "base/read_file.h"
#include "base/win32.h"

namespace pelmor::base {

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  // Shared for reading, writing and deletion, as a file opened on Linux: a writer that replaces
  // the file meanwhile is not refused.
  win32::UniqueHandle file(::CreateFileW(win32::Wide(path).c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    Error error = win32::LastError("open", path);
    // A folder opens on Linux and fails its read; Windows refuses to open it at all.
    DWORD attributes = ::GetFileAttributesW(win32::Wide(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return Fail(Error::FromErrno(EISDIR, "read", path));
    }
    return Fail(error);
  }
  std::string content;
  char buffer[64 * 1024];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
      // A pipe's writer that went away is the end of the stream.
      if (::GetLastError() == ERROR_BROKEN_PIPE) return content;
      return Fail(win32::LastError("read", path));
    }
    if (n == 0) return content;
    content.append(buffer, n);
    if (content.size() > limit) return Fail(internal::FileTooLargeError(path, limit));
  }
}

}  // namespace pelmor::base
