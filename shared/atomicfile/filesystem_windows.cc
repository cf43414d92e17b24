#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/mkdir_all.h"
#include "base/quote.h"
#include "base/win32_acl.h"
#include "shared/atomicfile/filesystem.h"
// winioctl.h needs windows.h's types first.
// clang-format off
#include "base/win32.h"
#include <winioctl.h>
// clang-format on

namespace pelmor::atomicfile::internal {

namespace {

using base::win32::LastError;
using base::win32::UniqueHandle;
using base::win32::Utf8;
using base::win32::Wide;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The reparse data of a symbolic link, laid out as Windows' driver headers (which mingw's lack)
// declare it.
struct SymbolicLinkReparse {
  ULONG tag;
  USHORT data_length;
  USHORT reserved;
  USHORT substitute_name_offset;
  USHORT substitute_name_length;
  USHORT print_name_offset;
  USHORT print_name_length;
  ULONG flags;
  WCHAR path[1];
};
constexpr ULONG kSymbolicLinkRelative = 1;
// Links by unprivileged users where Windows' developer mode allows them.
constexpr DWORD kAllowUnprivilegedCreate = 0x2;

class FileHandle final : public Handle {
 public:
  FileHandle(HANDLE handle, std::string path) : handle_(handle), path_(std::move(path)) {}

  base::Status Write(std::string_view data) override {
    while (!data.empty()) {
      DWORD n = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 30));
      if (!::WriteFile(handle_.get(), data.data(), chunk, &n, nullptr)) {
        return base::Fail(LastError("write", path_));
      }
      data.remove_prefix(n);
    }
    return {};
  }

  base::Status Sync() override {
    if (!::FlushFileBuffers(handle_.get())) return base::Fail(LastError("sync", path_));
    return {};
  }

  base::Status Close() override {
    HANDLE handle = handle_.release();
    if (!::CloseHandle(handle)) return base::Fail(LastError("close", path_));
    return {};
  }

 private:
  UniqueHandle handle_;
  std::string path_;
};

// Windows flushes a file, and a folder (opened with backup semantics), only through a handle
// that may write.
base::Result<std::unique_ptr<Handle>> openForFlush(const std::string& path, DWORD flags) {
  HANDLE handle = ::CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                                nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return base::Fail(LastError("open", path));
  return std::make_unique<FileHandle>(handle, path);
}

std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string backslashes(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

bool missing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
         code == ERROR_INVALID_NAME || code == ERROR_BAD_NETPATH;
}

// A name's own kind from what FindFirstFile or GetFileAttributes tell: a symbolic link or a
// junction is a link, whatever it leads to.
Filesystem::Kind kindFrom(DWORD attributes, DWORD reparse_tag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      (reparse_tag == IO_REPARSE_TAG_SYMLINK || reparse_tag == IO_REPARSE_TAG_MOUNT_POINT)) {
    return Filesystem::Kind::kLink;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Filesystem::Kind::kDir;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return Filesystem::Kind::kOther;
  return Filesystem::Kind::kFile;
}

class WindowsFilesystem final : public Filesystem {
 public:
  base::Result<std::unique_ptr<Handle>> openDir(const std::string& path) override {
    return openForFlush(path, FILE_FLAG_BACKUP_SEMANTICS);
  }
  base::Result<std::unique_ptr<Handle>> openFile(const std::string& path) override {
    return openForFlush(path, FILE_ATTRIBUTE_NORMAL);
  }

  // A mode carries no rights on Windows: a file private to its user (no group or other bits) is
  // made with the private protected access list, the others take their folder's. Set at the
  // creation, so a private file is never open to others. CREATE_NEW fails on anything at the
  // name, a link included, which it does not follow.
  base::Result<std::unique_ptr<Handle>> createExclusive(const std::string& path,
                                                        mode_t mode) override {
    std::optional<base::win32::SecurityDescriptor> sd;
    if ((mode & 077) == 0) {
      base::Result<base::win32::SecurityDescriptor> made =
          base::win32::SecurityDescriptor::FromSddl(base::win32::kPrivateFileAcl);
      if (!made) return base::Fail(base::Wrapf(made.error(), "open {}", path));
      sd.emplace(std::move(*made));
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), sd ? sd->get() : nullptr, FALSE};
    HANDLE handle = ::CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                  &attributes, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return base::Fail(LastError("open", path));
    return std::make_unique<FileHandle>(handle, path);
  }

  // A private folder (no group or other bits) that this makes gets the private protected list,
  // handed down to what is made in it; one that exists keeps its own, as a mode is kept.
  base::Status mkdirAll(const std::string& path, mode_t mode) override {
    const bool fresh =
        (mode & 077) == 0 && ::GetFileAttributesW(Wide(path).c_str()) == INVALID_FILE_ATTRIBUTES;
    if (base::Status made = base::MkdirAll(path, mode); !made) return made;
    if (fresh) return base::win32::SetPathAcl(path, base::win32::kPrivateFolderAcl);
    return {};
  }

  // The replace is written through: the rename is on the disk when the call returns. Windows
  // refuses to replace a file that someone holds open, even one opened to share deletion, and
  // readers of these files hold them for a moment only: a refused replace is tried again for
  // about a second before it counts as failed.
  base::Status rename(const std::string& from, const std::string& to) override {
    const std::wstring wide_from = Wide(from), wide_to = Wide(to);
    for (int attempt = 0;; ++attempt) {
      if (::MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return {};
      }
      const DWORD error = ::GetLastError();
      const bool held = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
      if (!held || attempt == 100) break;
      ::Sleep(10);
    }
    return base::Fail(LastError("rename", from + " " + to));
  }

  base::Status remove(const std::string& path) override {
    std::wstring wide = Wide(path);
    DWORD attributes = ::GetFileAttributesW(wide.c_str());
    // A folder, and a link to one, go with RemoveDirectory.
    bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    if (folder ? ::RemoveDirectoryW(wide.c_str()) : ::DeleteFileW(wide.c_str())) return {};
    return base::Fail(LastError("remove", path));
  }

  // A relative target is relative to the link's folder, as on Linux; Windows needs to know
  // whether it leads to a folder. The link is read back: a call that answered success without
  // making the link fails here rather than later.
  base::Status symlink(const std::string& target, const std::string& path) override {
    std::string windows_target = backslashes(target);
    std::string resolved = windows_target.size() > 1 &&
                                   (windows_target[1] == ':' || windows_target.starts_with("\\\\"))
                               ? windows_target
                               : parentOf(path) + "\\" + windows_target;
    DWORD target_attributes = ::GetFileAttributesW(Wide(resolved).c_str());
    DWORD flags = target_attributes != INVALID_FILE_ATTRIBUTES &&
                          (target_attributes & FILE_ATTRIBUTE_DIRECTORY)
                      ? SYMBOLIC_LINK_FLAG_DIRECTORY
                      : 0;
    std::wstring wide_path = Wide(path), wide_target = Wide(windows_target);
    if (!::CreateSymbolicLinkW(wide_path.c_str(), wide_target.c_str(),
                               flags | kAllowUnprivilegedCreate)) {
      // Windows before the developer mode's flag refuses it as an invalid parameter.
      if (::GetLastError() != ERROR_INVALID_PARAMETER ||
          !::CreateSymbolicLinkW(wide_path.c_str(), wide_target.c_str(), flags)) {
        return base::Fail(LastError("symlink", target + " " + path));
      }
    }
    base::Result<std::string> made = readlink(path);
    if (!made || *made != windows_target) {
      return base::Fail(base::Errorf("symlink {} {}: the link reads back as {}", target, path,
                                     made ? base::Quote(*made) : made.error().message()));
    }
    return {};
  }

  base::Result<std::string> readlink(const std::string& path) override {
    UniqueHandle link(::CreateFileW(Wide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                    nullptr));
    if (!link.valid()) return base::Fail(LastError("readlink", path));
    alignas(SymbolicLinkReparse) char buffer[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
    DWORD n = 0;
    if (!::DeviceIoControl(link.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer, sizeof buffer,
                           &n, nullptr)) {
      // Not a reparse point: not a link, as Linux's EINVAL says.
      if (::GetLastError() == ERROR_NOT_A_REPARSE_POINT) {
        return base::Fail(base::Error::FromErrno(EINVAL, "readlink", path));
      }
      return base::Fail(LastError("readlink", path));
    }
    const auto* reparse = reinterpret_cast<const SymbolicLinkReparse*>(buffer);
    if (reparse->tag != IO_REPARSE_TAG_SYMLINK) {
      return base::Fail(base::Error::FromErrno(EINVAL, "readlink", path));
    }
    std::wstring_view name(reparse->path + reparse->print_name_offset / sizeof(WCHAR),
                           reparse->print_name_length / sizeof(WCHAR));
    if (name.empty() || !(reparse->flags & kSymbolicLinkRelative)) {
      name = std::wstring_view(reparse->path + reparse->substitute_name_offset / sizeof(WCHAR),
                               reparse->substitute_name_length / sizeof(WCHAR));
      if (name.starts_with(L"\\??\\")) name.remove_prefix(4);
    }
    return Utf8(name);
  }

  base::Result<std::vector<Entry>> list(const std::string& folder) override {
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW(Wide(folder + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return base::Fail(LastError("open", folder));
    std::vector<Entry> entries;
    do {
      std::wstring_view name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      entries.push_back({Utf8(name), kindFrom(found.dwFileAttributes, found.dwReserved0)});
    } while (::FindNextFileW(search, &found));
    DWORD end = ::GetLastError();
    ::FindClose(search);
    if (end != ERROR_NO_MORE_FILES)
      return base::Fail(base::win32::ErrorOf(end, "readdirent", folder));
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  base::Result<Kind> kindOf(const std::string& path, bool follow) override {
    if (follow) {
      UniqueHandle target(::CreateFileW(Wide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
      if (!target.valid()) {
        if (missing(::GetLastError())) return Kind::kMissing;
        return base::Fail(LastError("stat", path));
      }
      BY_HANDLE_FILE_INFORMATION info{};
      if (!::GetFileInformationByHandle(target.get(), &info)) {
        return base::Fail(LastError("stat", path));
      }
      return kindFrom(info.dwFileAttributes & ~FILE_ATTRIBUTE_REPARSE_POINT, 0);
    }
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW(Wide(path).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
      if (missing(::GetLastError())) return Kind::kMissing;
      // A drive's root or a share has no entry of its own to find.
      DWORD attributes = ::GetFileAttributesW(Wide(path).c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES) return kindFrom(attributes, 0);
      return base::Fail(LastError("lstat", path));
    }
    ::FindClose(search);
    return kindFrom(found.dwFileAttributes, found.dwReserved0);
  }

  // Links are removed, never followed.
  base::Status removeAll(const std::string& path) override {
    base::Result<Kind> kind = kindOf(path, false);
    if (!kind) return base::Fail(kind.error());
    if (*kind == Kind::kMissing) return {};
    if (*kind == Kind::kDir) {
      base::Result<std::vector<Entry>> entries = list(path);
      if (!entries) return base::Fail(entries.error());
      for (const Entry& entry : *entries) {
        if (base::Status removed = removeAll(path + "\\" + entry.name); !removed) return removed;
      }
    }
    if (base::Status removed = remove(path); !removed) {
      return base::Fail(base::Error::Wrapping(
          "unlinkat " + removed.error().message().substr(std::string_view("remove ").size()),
          {removed.error()}));
    }
    return {};
  }
};

}  // namespace

Filesystem& systemFilesystem() {
  static WindowsFilesystem windows_filesystem;
  return windows_filesystem;
}

}  // namespace pelmor::atomicfile::internal
