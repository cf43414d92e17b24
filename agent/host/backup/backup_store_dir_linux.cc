// The repository folder on Linux: openat2 confined beneath the folder's descriptor, or a walk of
// O_NOFOLLOW opens where the kernel lacks it, and the *at calls on the parent it yields.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "agent/host/backup/backup_store_dir.h"

namespace pelmor::host {
namespace internal {
namespace {

// Every name on the way must be a plain name: no empty, "." or ".." part, nothing absolute.
bool plainRelative(std::string_view rel) {
  if (rel.empty() || rel.starts_with('/')) return false;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    std::string_view part =
        rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// Kernels before 5.6 and some sandboxes answer ENOSYS; asked once, then never again.
std::atomic<bool> no_openat2{false};

}  // namespace

int openBeneathByName(int dir, std::string_view rel, int flags, unsigned mode) {
  if (!plainRelative(rel)) {
    errno = EINVAL;
    return -1;
  }
  base::UniqueFd held;
  int at = dir;
  size_t start = 0;
  while (true) {
    size_t slash = rel.find('/', start);
    std::string name(rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start));
    if (slash == std::string_view::npos) {
      return ::openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    }
    int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    held = base::UniqueFd(next);
    at = next;
    start = slash + 1;
  }
}

int openBeneath(int dir, std::string_view rel, int flags, unsigned mode) {
  if (!plainRelative(rel)) {
    errno = EINVAL;
    return -1;
  }
  if (!no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string path(rel);
    // EAGAIN: a rename raced the walk; a few tries, since the folder's owner can keep renaming.
    for (int attempt = 0;; ++attempt) {
      long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == EINTR || (errno == EAGAIN && attempt < 16)) continue;
      if (errno != ENOSYS) return -1;
      no_openat2.store(true, std::memory_order_relaxed);
      break;
    }
  }
  return openBeneathByName(dir, rel, flags, mode);
}

}  // namespace internal

namespace {

using internal::openBeneath;

// A link met on the way, a file where a folder should be, or a way out of the folder: the store
// refuses it as not a plain entry, naming the path.
base::Error openError(int error, std::string_view op, const std::string& path) {
  if (error == ELOOP || error == ENOTDIR || error == EXDEV || error == EINVAL) {
    return base::Wrapf(base::Error(kErrNotPlainFile), "{} {}", op, path);
  }
  return base::Error::FromErrno(error, op, path);
}

RepositoryEntryKind kindOf(const struct stat& info) {
  if (S_ISREG(info.st_mode)) return RepositoryEntryKind::kFile;
  if (S_ISDIR(info.st_mode)) return RepositoryEntryKind::kFolder;
  return RepositoryEntryKind::kMissing;
}

// The folder holding `rel`, open, and `rel`'s last name.
struct Parent {
  base::UniqueFd fd;
  int at = -1;
  std::string name;
};

}  // namespace

base::Status RepositoryDir::Examine(const std::string& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "stat", folder));
  }
  return {};
}

base::Result<RepositoryDir> RepositoryDir::Open(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", folder));
  return RepositoryDir(base::UniqueFd(fd), folder);
}

std::string RepositoryDir::PathOf(std::string_view rel) const {
  if (rel.empty()) return folder_;
  return folder_ + "/" + std::string(rel);
}

namespace {

base::Result<Parent> openParent(int dir, std::string_view rel, const std::string& path) {
  Parent parent;
  size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) {
    parent.at = dir;
    parent.name = std::string(rel);
  } else {
    int fd = openBeneath(dir, rel.substr(0, slash), O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return base::Fail(openError(errno, "open", path));
    parent.fd = base::UniqueFd(fd);
    parent.at = fd;
    parent.name = std::string(rel.substr(slash + 1));
  }
  if (parent.name.empty() || parent.name == "." || parent.name == "..") {
    return base::Fail(openError(EINVAL, "open", path));
  }
  return parent;
}

}  // namespace

base::Result<RepositoryEntryKind> RepositoryDir::Kind(std::string_view rel) const {
  const std::string path = PathOf(rel);
  base::Result<Parent> parent = openParent(fd_.get(), rel, path);
  if (!parent) {
    if (parent.error().IsNotExist()) return RepositoryEntryKind::kMissing;
    return base::Fail(parent.error());
  }
  struct stat info {};
  if (::fstatat(parent->at, parent->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return RepositoryEntryKind::kMissing;
    return base::Fail(base::Error::FromErrno(errno, "lstat", path));
  }
  RepositoryEntryKind kind = kindOf(info);
  if (kind == RepositoryEntryKind::kMissing) {
    return base::Fail(base::Wrapf(base::Error(kErrNotPlainFile), "lstat {}", path));
  }
  return kind;
}

base::Result<http::FileContent> RepositoryDir::Read(std::string_view rel) const {
  const std::string path = PathOf(rel);
  // Non-blocking, so that a pipe planted under an object's name cannot hold the open; the type
  // is checked on the open file itself before a byte is read.
  int fd = openBeneath(fd_.get(), rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  if (fd < 0) return base::Fail(openError(errno, "open", path));
  base::UniqueFd file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return base::Fail(base::Error::FromErrno(errno, "stat", path));
  if (!S_ISREG(info.st_mode)) {
    return base::Fail(base::Wrapf(base::Error(kErrNotPlainFile), "open {}", path));
  }
  return http::FileContentOf(std::move(file), path);
}

base::Result<base::UniqueFd> RepositoryDir::Mkdir(std::string_view rel) const {
  const std::string path = PathOf(rel);
  base::Result<Parent> parent = openParent(fd_.get(), rel, path);
  if (!parent) return base::Fail(parent.error());
  bool made = ::mkdirat(parent->at, parent->name.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return base::Fail(base::Error::FromErrno(errno, "mkdir", path));
  int fd =
      ::openat(parent->at, parent->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(openError(errno, "open", path));
  base::UniqueFd dir(fd);
  if (!made) return base::UniqueFd();
  // The mode exactly, whatever the umask.
  if (::fchmod(fd, 0700) != 0) return base::Fail(base::Error::FromErrno(errno, "chmod", path));
  return dir;
}

base::Result<RepositoryDir::NewFile> RepositoryDir::Create(std::string_view rel) const {
  int fd = openBeneath(fd_.get(), rel, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return base::Fail(openError(errno, "open", PathOf(rel)));
  return NewFile{base::UniqueFd(fd), std::string(rel)};
}

base::Status RepositoryDir::Write(const NewFile& file, std::string_view bytes) const {
  while (!bytes.empty()) {
    ssize_t n = ::write(file.fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "write", PathOf(file.name)));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Status RepositoryDir::Finish(NewFile& file) const {
  if (::fsync(file.fd.get()) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "sync", PathOf(file.name)));
  }
  if (::close(file.fd.release()) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "close", PathOf(file.name)));
  }
  return {};
}

base::Status RepositoryDir::Rename(std::string_view from, std::string_view to) const {
  const std::string path = PathOf(from);
  base::Result<Parent> source = openParent(fd_.get(), from, path);
  if (!source) return base::Fail(source.error());
  base::Result<Parent> target = openParent(fd_.get(), to, PathOf(to));
  if (!target) return base::Fail(target.error());
  if (::renameat2(source->at, source->name.c_str(), target->at, target->name.c_str(),
                  RENAME_NOREPLACE) == 0) {
    return {};
  }
  // File systems without the flag: the caller has looked for the name just before.
  if (errno == EINVAL &&
      ::renameat(source->at, source->name.c_str(), target->at, target->name.c_str()) == 0) {
    return {};
  }
  return base::Fail(base::Error::FromErrno(errno, "rename", path));
}

base::Status RepositoryDir::Remove(std::string_view rel) const {
  const std::string path = PathOf(rel);
  base::Result<Parent> parent = openParent(fd_.get(), rel, path);
  if (!parent) return base::Fail(parent.error());
  struct stat info {};
  if (::fstatat(parent->at, parent->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "remove", path));
  }
  if (!S_ISREG(info.st_mode)) {
    return base::Fail(base::Wrapf(base::Error(kErrNotPlainFile), "remove {}", path));
  }
  // Should a link take the file's place meanwhile, only the link goes: unlink follows nothing.
  if (::unlinkat(parent->at, parent->name.c_str(), 0) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "remove", path));
  }
  return {};
}

base::Result<std::vector<RepositoryEntry>> RepositoryDir::List(std::string_view rel) const {
  const std::string path = PathOf(rel);
  int fd = openBeneath(fd_.get(), rel, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return base::Fail(openError(errno, "open", path));
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    int error = errno;
    ::close(fd);
    return base::Fail(base::Error::FromErrno(error, "open", path));
  }
  std::vector<RepositoryEntry> entries;
  errno = 0;
  while (dirent* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
      RepositoryEntryKind kind = kindOf(info);
      if (kind != RepositoryEntryKind::kMissing) {
        entries.push_back({std::string(name), kind, static_cast<int64_t>(info.st_size)});
      }
    }
    errno = 0;
  }
  int failed = errno;
  ::closedir(stream);
  if (failed != 0) return base::Fail(base::Error::FromErrno(failed, "readdirent", path));
  std::ranges::sort(entries, {}, &RepositoryEntry::name);
  return entries;
}

base::Status RepositoryDir::SyncDir(std::string_view rel) const {
  const std::string path = PathOf(rel);
  int fd = rel.empty() ? ::dup(fd_.get()) : openBeneath(fd_.get(), rel, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return base::Fail(openError(errno, "open", path));
  base::UniqueFd dir(fd);
  if (::fsync(fd) != 0) return base::Fail(base::Error::FromErrno(errno, "sync", path));
  return {};
}

base::Status RepositoryDir::OwnLikeFolder(int fd, const std::string& path) const {
  struct stat info {};
  if (::fstat(fd_.get(), &info) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "stat", folder_));
  }
  if (::fchown(fd, info.st_uid, info.st_gid) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "chown", path));
  }
  return {};
}

}  // namespace pelmor::host
