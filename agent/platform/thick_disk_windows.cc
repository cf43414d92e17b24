// The guest's disk files on Windows: written through handles, given their final name with
// CreateHardLinkW, flushed with FlushFileBuffers. Windows has no copy-on-write files to turn off
// and owns files by security identifier, so SetNoCOW and ChownLike have nothing to do.
#include <algorithm>
#include <cerrno>
#include <vector>

#include "agent/platform/thick_disk.h"
#include "base/win32.h"
#include "base/win32_acl.h"

namespace pelmor::platform {

namespace internal {

namespace {

using base::win32::UniqueHandle;

constexpr DWORD kZeroChunk = 8 << 20;
constexpr int64_t kBlock = 4096;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handleOf(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
intptr_t handleValue(HANDLE handle) { return reinterpret_cast<intptr_t>(handle); }

base::Result<std::wstring> wideText(const std::string& text) {
  if (text.find('\0') != std::string::npos) return base::Fail(base::Error::FromErrno(EINVAL));
  return base::win32::Wide(text);
}

}  // namespace

std::optional<diskFile> diskFile::resume(const std::string& partial, int64_t size, int64_t& from) {
  base::Result<std::wstring> wide = wideText(partial);
  if (!wide) return std::nullopt;
  // The name itself: a link or other reparse point there is never written through.
  UniqueHandle file(::CreateFileW(wide->c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, kShareAll,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  // A sparse file may hold ranges that never took space; an ordinary one holds every byte up to
  // its end, so all of it counts.
  constexpr DWORD kNotPlain =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_SPARSE_FILE;
  const int64_t length =
      static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  if ((info.dwFileAttributes & kNotPlain) != 0 || length > size) return std::nullopt;
  from = length / kBlock * kBlock;
  return diskFile(partial, handleValue(file.release()));
}

base::Result<diskFile> diskFile::create(const std::string& path) {
  base::Result<std::wstring> wide = wideText(path);
  if (!wide) return base::Fail(base::Wrapf(wide.error(), "open {}", path));
  // Private from its first moment, as a disk made 0600 is.
  base::Result<base::win32::SecurityDescriptor> sd =
      base::win32::SecurityDescriptor::FromSddl(base::win32::kPrivateFileAcl);
  if (!sd) return base::Fail(base::Wrapf(sd.error(), "open {}", path));
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), sd->get(), FALSE};
  HANDLE file = ::CreateFileW(wide->c_str(), GENERIC_WRITE, kShareAll, &attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return base::Fail(base::win32::LastError("open", path));
  return diskFile(path, handleValue(file));
}

base::Result<diskFile> diskFile::open(const std::string& path) {
  base::Result<std::wstring> wide = wideText(path);
  if (!wide) return base::Fail(base::Wrapf(wide.error(), "open {}", path));
  HANDLE file = ::CreateFileW(wide->c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, kShareAll,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return base::Fail(base::win32::LastError("open", path));
  return diskFile(path, handleValue(file));
}

base::Result<int64_t> diskFile::size() const {
  LARGE_INTEGER length{};
  if (!::GetFileSizeEx(handleOf(handle_), &length)) {
    return base::Fail(base::win32::LastError("stat", path_));
  }
  return static_cast<int64_t>(length.QuadPart);
}

base::Status diskFile::allocate(int64_t from, int64_t size) {
  static const std::vector<char> zeros(kZeroChunk, '\0');
  for (int64_t at = from; at < size;) {
    const DWORD n = static_cast<DWORD>(std::min<int64_t>(size - at, kZeroChunk));
    // Each write names its offset, so a resumed allocation starts where the last one stopped.
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(static_cast<uint64_t>(at) & 0xffffffffu);
    where.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(at) >> 32);
    DWORD written = 0;
    if (!::WriteFile(handleOf(handle_), zeros.data(), n, &written, &where)) {
      return base::Fail(base::win32::LastError("write"));
    }
    at += written;
  }
  if (!::FlushFileBuffers(handleOf(handle_))) return base::Fail(base::win32::LastError("sync"));
  return {};
}

void diskFile::truncate(int64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  ::SetFileInformationByHandle(handleOf(handle_), FileEndOfFileInfo, &end, sizeof end);
}

base::Status diskFile::close() {
  if (handle_ == -1) return {};
  if (!::CloseHandle(handleOf(std::exchange(handle_, -1)))) {
    return base::Fail(base::win32::LastError("close", path_));
  }
  return {};
}

base::Status removeFile(const std::string& path) {
  base::Result<std::wstring> wide = wideText(path);
  if (!wide) return base::Fail(base::Wrapf(wide.error(), "remove {}", path));
  if (!::DeleteFileW(wide->c_str())) return base::Fail(base::win32::LastError("remove", path));
  return {};
}

base::Status linkFile(const std::string& from, const std::string& to) {
  base::Result<std::wstring> wide_from = wideText(from);
  base::Result<std::wstring> wide_to = wideText(to);
  if (!wide_from || !wide_to) return base::Fail(base::Error::FromErrno(EINVAL, "link", to));
  if (!::CreateHardLinkW(wide_to->c_str(), wide_from->c_str(), nullptr)) {
    return base::Fail(base::win32::LastError("link", to));
  }
  return {};
}

}  // namespace internal

base::Status SetNoCOW(const std::string& /*dir*/) { return {}; }

base::Status ChownLike(const std::string& /*dir*/, const std::string& /*path*/) { return {}; }

}  // namespace pelmor::platform
