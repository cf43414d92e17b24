#include <cerrno>

#include "base/input_file.h"
#include "base/output_file.h"
#include "base/win32.h"

namespace pelmor::base {
namespace {

// FILETIME counts 100 ns steps from 1601; the system clock counts from 1970.
std::chrono::system_clock::time_point timeOf(FILETIME time) {
  constexpr int64_t kUnixEpochIn100ns = 116444736000000000;
  int64_t ticks = (static_cast<int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds((ticks - kUnixEpochIn100ns) * 100)));
}

// Go's modes on Windows: 0666, or 0444 when read-only, with 0111 added for a folder.
FileStat statOf(DWORD attributes, DWORD size_high, DWORD size_low, FILETIME modified, bool link) {
  FileStat out;
  out.mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (link) {
    out.kind = FileStat::Kind::kLink;
    out.mode = 0777;
  } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    out.kind = FileStat::Kind::kDir;
    out.mode |= 0111;
  } else {
    out.kind = FileStat::Kind::kFile;
    out.size = (static_cast<int64_t>(size_high) << 32) | size_low;
  }
  out.modified = timeOf(modified);
  return out;
}

// Whether the open handle is a symbolic link or a junction (opened without following it).
bool isLink(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
}

// Opened for its facts only: shared with every other opener, a folder included.
win32::UniqueHandle openForFacts(const std::string& path, bool follow) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  return win32::UniqueHandle(::CreateFileW(win32::Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, flags, nullptr));
}

Result<FileStat> statOfHandle(HANDLE handle, std::string_view op, const std::string& path,
                              bool link) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return Fail(win32::LastError(op, path));
  return statOf(info.dwFileAttributes, info.nFileSizeHigh, info.nFileSizeLow, info.ftLastWriteTime,
                link);
}

Result<FileStat> statPath(const std::string& path, bool follow) {
  const std::string_view op = follow ? "stat" : "lstat";
  win32::UniqueHandle handle = openForFacts(path, follow);
  if (!handle.valid()) return Fail(win32::LastError(op, path));
  return statOfHandle(handle.get(), op, path, !follow && isLink(handle.get()));
}

}  // namespace

Result<FileStat> Lstat(const std::string& path) { return statPath(path, false); }

Result<FileStat> Stat(const std::string& path) { return statPath(path, true); }

Result<InputFile> InputFile::Open(const std::string& path, Follow follow) {
  // Shared for reading, writing and deletion, as a file opened on Linux: a writer that replaces
  // the file meanwhile is not refused.
  DWORD flags = FILE_ATTRIBUTE_NORMAL | (follow == Follow::kNo ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  win32::UniqueHandle file(::CreateFileW(win32::Wide(path).c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, flags, nullptr));
  if (!file.valid()) {
    Error error = win32::LastError("open", path);
    // A folder opens on Linux and fails its read; Windows refuses to open it at all.
    DWORD attributes = ::GetFileAttributesW(win32::Wide(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return Fail(Error::FromErrno(EISDIR, "read", path));
    }
    return Fail(error);
  }
  if (follow == Follow::kNo && isLink(file.get())) {
    return Fail(Error::FromErrno(ELOOP, "open", path));
  }
  return InputFile(path, reinterpret_cast<intptr_t>(file.release()));
}

void InputFile::close() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1)));
}

Result<size_t> InputFile::Read(char* data, size_t size) {
  DWORD n = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), data, want, &n, nullptr)) {
    // A pipe's writer that went away is the end of the stream.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return size_t{0};
    return Fail(win32::LastError("read", path_));
  }
  return static_cast<size_t>(n);
}

Result<size_t> InputFile::ReadAt(char* data, size_t size, uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), data, want, &n, &at)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
    return Fail(win32::LastError("read", path_));
  }
  return static_cast<size_t>(n);
}

Result<FileStat> InputFile::Stat() const {
  return statOfHandle(reinterpret_cast<HANDLE>(handle_), "stat", path_, false);
}

// Shared for reading, writing and deletion as a file opened on Linux is. Appending asks for
// FILE_APPEND_DATA only, so that every write lands at the end as with O_APPEND.
Result<OutputFile> OutputFile::Open(const std::string& path, Options options) {
  const bool append = options.mode == Mode::kAppend;
  DWORD access = append ? (FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES) : GENERIC_WRITE;
  DWORD flags = FILE_ATTRIBUTE_NORMAL | (options.no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  win32::UniqueHandle file(::CreateFileW(
      win32::Wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, append ? OPEN_ALWAYS : CREATE_ALWAYS, flags, nullptr));
  if (!file.valid()) return Fail(win32::LastError("open", path));
  if (options.no_follow && isLink(file.get())) {
    return Fail(Error::FromErrno(ELOOP, "open", path));
  }
  return OutputFile(path, reinterpret_cast<intptr_t>(file.release()));
}

Status OutputFile::Write(std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), data.data(), want, &n, nullptr)) {
      return Fail(win32::LastError("write", path_));
    }
    data.remove_prefix(n);
  }
  return {};
}

Result<FileStat> OutputFile::Stat() const {
  return statOfHandle(reinterpret_cast<HANDLE>(handle_), "stat", path_, false);
}

Status OutputFile::Close() {
  if (handle_ == -1) return {};
  if (!::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1)))) {
    return Fail(win32::LastError("close", path_));
  }
  return {};
}

}  // namespace pelmor::base
