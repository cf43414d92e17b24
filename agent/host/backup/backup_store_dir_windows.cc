// The repository folder on Windows: every name beneath the folder is opened relative to its
// parent's handle (NtCreateFile with a root directory), one name at a time, opening a reparse
// point (a link, a junction, a mount point) as itself rather than what it leads to, and refusing
// it. A name is a plain name: no empty, "." or ".." part, no backslash and no colon (which
// would address a file's alternate stream).
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "agent/host/backup/backup_store_dir.h"
#include "base/input_file.h"
#include "base/win32.h"
// After windows.h, which it needs.
#include <winternl.h>

namespace pelmor::host {
namespace {

using base::win32::UniqueHandle;
using base::win32::Utf8;
using base::win32::Wide;

// Lets other handles to the same entry read, write, rename or delete it while one is held here.
// Rename, for one, holds the source's folder open while it opens the target's, which may be the
// same folder.
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// What NtCreateFile returns when FILE_CREATE meets a name already taken; Mkdir tells this case
// apart from other failures.
constexpr NTSTATUS kObjectNameCollision = static_cast<NTSTATUS>(0xC0000035L);

// Expects one part from namesOf, so a forward slash needs no test. The backslash does:
// `data\..\config` holds no slash and arrives as a single name.
bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("\\:") == std::string_view::npos;
}

// Empty parts are kept so that plainName can refuse them: `data//config` gives `data`, an empty
// name and `config`, and an empty path gives one empty name. The result therefore always has a
// last element.
std::vector<std::string> namesOf(std::string_view rel) {
  std::vector<std::string> names;
  size_t start = 0;
  while (true) {
    const size_t slash = rel.find('/', start);
    names.emplace_back(
        rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start));
    if (slash == std::string_view::npos) return names;
    start = slash + 1;
  }
}

// Keeps kErrNotPlainFile inside the wrapped error, so callers can test for it with Is whatever the
// operation and path.
base::Error notPlain(std::string_view op, const std::string& path) {
  return base::Wrapf(base::Error(kErrNotPlainFile), "{} {}", op, path);
}

// Turns the NT status into a Win32 code first, so failures of the Nt calls read like those of the
// Win32 calls.
base::Error statusError(NTSTATUS status, std::string_view op, const std::string& path) {
  return base::win32::ErrorOf(::RtlNtStatusToDosError(status), op, path);
}

// Borrowed: the descriptor still owns the handle, which must not be closed through this value.
HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// The handle as a descriptor that owns it.
base::Result<base::UniqueFd> descriptorOf(UniqueHandle handle, int flags, const std::string& path) {
  // On success the descriptor takes over the handle, so `handle` must let go of it or it would be
  // closed twice. On failure `handle` still owns it.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), flags);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  (void)handle.release();
  return base::UniqueFd(fd);
}

// What openAt hands back: the attributes were read through this very handle and never include the
// reparse point bit.
struct opened {
  UniqueHandle handle;
  DWORD attributes = 0;
};

// `name` opened beneath `dir` as itself (a reparse point included), with its attributes.
base::Result<opened> openAt(HANDLE dir, const std::string& name, ACCESS_MASK access,
                            ULONG disposition, ULONG options, std::string_view op,
                            const std::string& path, NTSTATUS* status_out = nullptr) {
  // Must outlive the NtCreateFile call, since `object_name` only points into it.
  std::wstring wide = Wide(name);
  UNICODE_STRING object_name;
  // Counted in bytes, without a terminator: `keys` gives 8.
  object_name.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  object_name.Buffer = wide.data();
  OBJECT_ATTRIBUTES attributes;
  // `dir` as the root directory makes the name relative to that open folder, wherever the folder's
  // path may lead by now.
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  // FILE_SYNCHRONOUS_IO_NONALERT requires SYNCHRONIZE, and the query below needs
  // FILE_READ_ATTRIBUTES, so both are added to whatever the caller asks for. Kind passes 0 and
  // relies on this.
  const NTSTATUS status =
      ::NtCreateFile(&handle, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &io,
                     nullptr, FILE_ATTRIBUTE_NORMAL, kShareAll, disposition,
                     options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  // Set before the error return, because Mkdir needs the raw status of a failed call.
  if (status_out != nullptr) *status_out = status;
  // Error and warning statuses are negative; success and informational ones are not.
  if (status < 0) return base::Fail(statusError(status, op, path));
  opened out{UniqueHandle(handle)};
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(out.handle.get(), FileBasicInfo, &basic, sizeof(basic))) {
    return base::Fail(base::win32::LastError(op, path));
  }
  out.attributes = basic.FileAttributes;
  // Asked of the open handle and not of the path, so the entry checked is the entry used. Every
  // step of openParent comes through here, so a link is refused in the middle of a path as well as
  // at its end.
  if ((out.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return base::Fail(notPlain(op, path));
  return out;
}

// The rights for walking through a folder and listing it.
constexpr ACCESS_MASK kListAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE;

// The folder holding `rel`, open (or `dir` itself), and `rel`'s last name.
struct parent {
  // Owns the last folder opened on the way; stays empty when `rel` is a single name.
  UniqueHandle held;
  // Borrowed, either from `held` or from the caller's `dir`, which must then outlive this.
  HANDLE at = nullptr;
  std::string name;
};

base::Result<parent> openParent(HANDLE dir, std::string_view rel, const std::string& path,
                                ACCESS_MASK access = kListAccess) {
  // The whole path is checked before anything is opened, so a bad name fails the same way whether
  // or not the folders before it exist.
  std::vector<std::string> names = namesOf(rel);
  for (const std::string& name : names) {
    if (!plainName(name)) return base::Fail(notPlain("open", path));
  }
  parent out;
  out.at = dir;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    // Only the folder that holds the last name gets the extra `access`. For `data/ab/object` the
    // loop runs for 0 and 1, and 1 + 2 == 3 marks `ab`. A single name skips the loop, and `dir`
    // serves with the rights RepositoryDir::Open gave it.
    const bool last = i + 2 == names.size();
    base::Result<opened> next = openAt(out.at, names[i], last ? access | kListAccess : kListAccess,
                                       FILE_OPEN, FILE_DIRECTORY_FILE, "open", path);
    if (!next) return base::Fail(next.error());
    // The child is already open at this point, so its parent's handle is no longer needed and can
    // be replaced.
    out.held = std::move(next->handle);
    out.at = out.held.get();
  }
  out.name = names.back();
  return out;
}

// Two kinds are enough: openAt refuses reparse points, and List skips them before asking.
RepositoryEntryKind kindOf(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RepositoryEntryKind::kFolder
                                                      : RepositoryEntryKind::kFile;
}

// A folder beneath, or the folder itself for an empty `rel`, with `access`.
base::Result<UniqueHandle> openFolder(HANDLE dir, std::string_view rel, ACCESS_MASK access,
                                      const std::string& path) {
  // openParent would refuse the empty path as an empty name, so the folder itself is handled here.
  // The caller gets a duplicate to own and close. It carries the rights of `dir`; `access` plays
  // no part.
  if (rel.empty()) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), dir, ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
      return base::Fail(base::win32::LastError("open", path));
    }
    return UniqueHandle(copy);
  }
  base::Result<parent> p = openParent(dir, rel, path);
  if (!p) return base::Fail(p.error());
  base::Result<opened> folder =
      openAt(p->at, p->name, access, FILE_OPEN, FILE_DIRECTORY_FILE, "open", path);
  if (!folder) return base::Fail(folder.error());
  return std::move(folder->handle);
}

// The regular file `rel` beneath `dir`, with `access`; a folder is not one.
base::Result<opened> openFile(HANDLE dir, std::string_view rel, ACCESS_MASK access,
                              std::string_view op, const std::string& path) {
  base::Result<parent> p = openParent(dir, rel, path);
  if (!p) return base::Fail(p.error());
  base::Result<opened> file = openAt(p->at, p->name, access, FILE_OPEN, 0, op, path);
  if (!file) return base::Fail(file.error());
  // The open takes files and folders alike, so a folder ends here as kErrNotPlainFile and not as
  // some system error.
  if (kindOf(file->attributes) != RepositoryEntryKind::kFile) {
    return base::Fail(notPlain(op, path));
  }
  return file;
}

}  // namespace

base::Status RepositoryDir::Examine(const std::string& folder) {
  if (base::Result<base::FileStat> info = base::Stat(folder); !info) {
    return base::Fail(info.error());
  }
  return {};
}

// The handle opened here becomes the root of every later open beneath the folder. It asks for the
// rights to add files and subfolders because a single-name path is worked on through this handle
// directly, and so is SyncDir with an empty path. CreateFileW opens a folder only with
// FILE_FLAG_BACKUP_SEMANTICS.
base::Result<RepositoryDir> RepositoryDir::Open(const std::string& folder) {
  // The folder's own path is the household's choice of place: followed as it stands.
  UniqueHandle handle(::CreateFileW(
      Wide(folder).c_str(),
      kListAccess | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
      kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) return base::Fail(base::win32::LastError("open", folder));
  base::Result<base::UniqueFd> fd = descriptorOf(std::move(handle), _O_RDONLY, folder);
  if (!fd) return base::Fail(fd.error());
  return RepositoryDir(std::move(*fd), folder);
}

// Within this class the path is for messages and for the content Read returns; entries are opened
// by `rel` from the folder's handle, never by this string.
std::string RepositoryDir::PathOf(std::string_view rel) const {
  if (rel.empty()) return folder_;
  std::string path = folder_ + "\\" + std::string(rel);
  // Starts after the folder, whose spelling is left alone: `C:/store` with `data/ab` gives
  // `C:/store\data\ab`.
  std::replace(path.begin() + static_cast<std::ptrdiff_t>(folder_.size()), path.end(), '/', '\\');
  return path;
}

// An absent folder on the way counts as kMissing, just like an absent last name. A reparse point
// in either place is an error, not a kind.
base::Result<RepositoryEntryKind> RepositoryDir::Kind(std::string_view rel) const {
  const std::string path = PathOf(rel);
  base::Result<parent> p = openParent(handleOf(fd_.get()), rel, path);
  if (!p) {
    if (p.error().IsNotExist()) return RepositoryEntryKind::kMissing;
    return base::Fail(p.error());
  }
  // No access beyond what openAt adds, which is enough to read attributes.
  base::Result<opened> entry = openAt(p->at, p->name, 0, FILE_OPEN, 0, "lstat", path);
  if (!entry) {
    if (entry.error().IsNotExist()) return RepositoryEntryKind::kMissing;
    return base::Fail(entry.error());
  }
  return kindOf(entry->attributes);
}

// Ownership moves along the chain: the handle into a descriptor, and the descriptor into the
// returned content.
base::Result<http::FileContent> RepositoryDir::Read(std::string_view rel) const {
  const std::string path = PathOf(rel);
  base::Result<opened> file = openFile(handleOf(fd_.get()), rel, FILE_GENERIC_READ, "open", path);
  if (!file) return base::Fail(file.error());
  base::Result<base::UniqueFd> fd = descriptorOf(std::move(file->handle), _O_RDONLY, path);
  if (!fd) return base::Fail(fd.error());
  return http::FileContentOf(std::move(*fd), path);
}

// Has three outcomes: a valid descriptor when the folder was made now, an empty one when it was
// already there, and an error otherwise. Callers tell the first two apart with valid().
base::Result<base::UniqueFd> RepositoryDir::Mkdir(std::string_view rel) const {
  const std::string path = PathOf(rel);
  base::Result<parent> p = openParent(handleOf(fd_.get()), rel, path, FILE_ADD_SUBDIRECTORY);
  if (!p) return base::Fail(p.error());
  NTSTATUS status = 0;
  // The new folder takes the repository's access list, as a folder made there by hand would.
  base::Result<opened> made =
      openAt(p->at, p->name, kListAccess, FILE_CREATE, FILE_DIRECTORY_FILE, "mkdir", path, &status);
  if (made) return descriptorOf(std::move(made->handle), _O_RDONLY, path);
  if (status != kObjectNameCollision) return base::Fail(made.error());
  // The taken name may belong to something else. Opening it as a folder makes a file fail, and
  // openAt refuses a link, so only a real folder counts as already there.
  base::Result<opened> there =
      openAt(p->at, p->name, kListAccess, FILE_OPEN, FILE_DIRECTORY_FILE, "open", path);
  if (!there) return base::Fail(there.error());
  return base::UniqueFd();
}

// FILE_CREATE fails on a taken name, so a file that exists is never opened or truncated. The
// returned name is `rel` itself, ready to pass to Rename or Remove.
base::Result<RepositoryDir::NewFile> RepositoryDir::Create(std::string_view rel) const {
  const std::string path = PathOf(rel);
  base::Result<parent> p = openParent(handleOf(fd_.get()), rel, path, FILE_ADD_FILE);
  if (!p) return base::Fail(p.error());
  base::Result<opened> file = openAt(p->at, p->name, FILE_GENERIC_WRITE, FILE_CREATE,
                                     FILE_NON_DIRECTORY_FILE, "open", path);
  if (!file) return base::Fail(file.error());
  base::Result<base::UniqueFd> fd =
      descriptorOf(std::move(file->handle), _O_WRONLY | _O_BINARY, path);
  if (!fd) return base::Fail(fd.error());
  return NewFile{std::move(*fd), std::string(rel)};
}

base::Status RepositoryDir::Write(const NewFile& file, std::string_view bytes) const {
  HANDLE handle = handleOf(file.fd.get());
  while (!bytes.empty()) {
    DWORD wrote = 0;
    // WriteFile counts in 32 bits, so at most 1 GiB goes at a time: 2.5 GiB is offered as 1, 1 and
    // 0.5.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(handle, bytes.data(), chunk, &wrote, nullptr)) {
      return base::Fail(base::win32::LastError("write", PathOf(file.name)));
    }
    // Moves on by what was written, not by what was offered, so a short write continues with the
    // rest.
    bytes.remove_prefix(wrote);
  }
  return {};
}

// Flushes first, since that needs the open handle. Afterwards `file` holds no descriptor, but its
// name still serves for Rename.
base::Status RepositoryDir::Finish(NewFile& file) const {
  if (!::FlushFileBuffers(handleOf(file.fd.get()))) {
    return base::Fail(base::win32::LastError("sync", PathOf(file.name)));
  }
  // Released before closing, so the descriptor is not closed again when `file` goes, even if
  // _close fails.
  if (::_close(file.fd.release()) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "close", PathOf(file.name)));
  }
  return {};
}

base::Status RepositoryDir::Rename(std::string_view from, std::string_view to) const {
  const std::string path = PathOf(from);
  base::Result<parent> source = openParent(handleOf(fd_.get()), from, path);
  if (!source) return base::Fail(source.error());
  // The entry may be a file or a folder, and adding each to the target's folder takes its own
  // right.
  base::Result<parent> target =
      openParent(handleOf(fd_.get()), to, PathOf(to), FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY);
  if (!target) return base::Fail(target.error());
  // Renaming needs DELETE on the entry. The rename then acts on this handle, so it moves the very
  // entry that was opened and checked.
  base::Result<opened> entry =
      openAt(source->at, source->name, DELETE, FILE_OPEN, 0, "rename", path);
  if (!entry) return base::Fail(entry.error());
  // Relative to the target's folder, never replacing what is there.
  const std::wstring name = Wide(target->name);
  // The name follows the fixed part of the record in the same block: `final` adds 10 bytes. The
  // structure already has room for one character, so the block is slightly larger than needed.
  std::vector<unsigned char> record(sizeof(FILE_RENAME_INFORMATION) +
                                    name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(record.data());
  info->ReplaceIfExists = FALSE;
  // Borrowed from `target`, which has to stay alive until the call returns.
  info->RootDirectory = target->at;
  info->FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), info->FileName);
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = ::NtSetInformationFile(
      entry->handle.get(), &io, info, static_cast<ULONG>(record.size()), FileRenameInformation);
  if (status < 0) return base::Fail(statusError(status, "rename", path));
  return {};
}

base::Status RepositoryDir::Remove(std::string_view rel) const {
  const std::string path = PathOf(rel);
  // Opened as itself: should a link take the file's place, the open refuses it.
  base::Result<opened> file = openFile(handleOf(fd_.get()), rel, DELETE, "remove", path);
  if (!file) return base::Fail(file.error());
  // Marks the file for deletion; the name goes once the handles to it are closed, `file` among
  // them on return.
  FILE_DISPOSITION_INFO gone{};
  gone.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(file->handle.get(), FileDispositionInfo, &gone, sizeof(gone))) {
    return base::Fail(base::win32::LastError("remove", path));
  }
  return {};
}

base::Result<std::vector<RepositoryEntry>> RepositoryDir::List(std::string_view rel) const {
  const std::string path = PathOf(rel);
  base::Result<UniqueHandle> folder = openFolder(handleOf(fd_.get()), rel, kListAccess, path);
  if (!folder) return base::Fail(folder.error());
  std::vector<RepositoryEntry> entries;
  // The records hold 64-bit fields, hence the alignment.
  alignas(8) std::array<unsigned char, 64 * 1024> buffer;
  // The first call restarts the listing. For an empty `rel` the handle is a duplicate that shares
  // its position with `fd_`, so without the restart a second listing would begin where the last
  // one ended.
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  while (::GetFileInformationByHandleEx(folder->get(), kind, buffer.data(),
                                        static_cast<DWORD>(buffer.size()))) {
    kind = FileIdBothDirectoryInfo;
    // Each record gives the distance in bytes to the next, and 0 marks the last one in this
    // buffer.
    for (size_t at = 0;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + at);
      const std::string name =
          Utf8(std::wstring_view(e->FileName, e->FileNameLength / sizeof(wchar_t)));
      // A reparse point is left out and not reported, so one link does not fail the whole listing.
      if (name != "." && name != ".." && (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        entries.push_back({name, kindOf(e->FileAttributes), e->EndOfFile.QuadPart});
      }
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
  // The loop ends on any failure, and only this code means the folder was read to its end.
  if (::GetLastError() != ERROR_NO_MORE_FILES) {
    return base::Fail(base::win32::LastError("readdirent", path));
  }
  // Gives callers one order, whatever order the file system returns.
  std::ranges::sort(entries, {}, &RepositoryEntry::name);
  return entries;
}

base::Status RepositoryDir::SyncDir(std::string_view rel) const {
  const std::string path = PathOf(rel);
  // Windows flushes a folder only through a handle that may write to it.
  base::Result<UniqueHandle> folder = openFolder(
      handleOf(fd_.get()), rel, kListAccess | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY, path);
  if (!folder) return base::Fail(folder.error());
  if (!::FlushFileBuffers(folder->get())) return base::Fail(base::win32::LastError("sync", path));
  return {};
}

base::Status RepositoryDir::OwnLikeFolder(int, const std::string&) const {
  // Windows owns files by security identifier, and what is made beneath the folder takes the
  // folder's access list: nothing to hand over.
  return {};
}

}  // namespace pelmor::host
