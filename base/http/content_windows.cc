#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <memory>

#include "base/http/content.h"
#include "base/win32.h"

namespace pelmor::http {
namespace {

// FILETIME counts 100 ns from 1601; Unix time from 1970, 11644473600 s later.
base::Time TimeOf(const FILETIME& time) {
  int64_t ticks = (static_cast<int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return base::Time(std::chrono::nanoseconds((ticks - 116444736000000000LL) * 100));
}

}  // namespace

// Shared for writing and deletion as a file opened on Linux is, and opened with backup semantics
// so that a folder opens, as on Linux, and is refused as one below.
base::Result<FileContent> OpenFileContent(const std::string& path) {
  HANDLE handle = ::CreateFileW(base::win32::Wide(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return base::Fail(base::win32::LastError("open", path));
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY);
  if (fd < 0) {
    ::CloseHandle(handle);
    return base::Fail(base::Error::FromErrno(EMFILE, "open", path));
  }
  return FileContentOf(base::UniqueFd(fd), path);
}

// `fd` is a C runtime descriptor; the reads go to its handle at each offset, so that copies of
// the content share no file position.
base::Result<FileContent> FileContentOf(base::UniqueFd fd, const std::string& path) {
  // Closed when the last copy of the content goes.
  auto file = std::make_shared<base::UniqueFd>(std::move(fd));
  auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(file->get()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (handle == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(handle, &info)) {
    return base::Fail(base::win32::LastError("stat", path));
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    return base::Fail(base::Errorf("read {}: is a directory", path));
  }
  FileContent result;
  result.content.size =
      static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  result.modtime = TimeOf(info.ftLastWriteTime);
  result.content.read_at = [file, handle, path](int64_t offset,
                                                std::span<char> buffer) -> base::Result<size_t> {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(buffer.size(), 1 << 30));
    if (::ReadFile(handle, buffer.data(), want, &n, &at)) return static_cast<size_t>(n);
    // Reading at or past the end is the end, as pread's 0.
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    return base::Fail(base::win32::LastError("read", path));
  };
  return result;
}

}  // namespace pelmor::http
