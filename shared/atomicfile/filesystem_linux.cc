/*
 * Carries out the file operations on Linux through POSIX calls, with std::filesystem for listing
 * and recursive removal. The opening calls return a handle that owns its descriptor and remembers
 * its path, and writing, flushing and closing go through that handle. Failures come back as errors
 * built from the system's code, an operation name and the path. The implementation itself holds no
 * state, so one instance serves every caller.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>

#include "base/mkdir_all.h"
#include "base/unique_fd.h"
#include "shared/atomicfile/filesystem.h"

namespace pelmor::atomicfile::internal {

namespace {

// errno is read here rather than passed in, so call this straight after the call that failed.
base::Error pathError(std::string_view op, const std::string& path) {
  return base::Error::FromErrno(errno, op, path);
}

class FdHandle final : public Handle {
 public:
  // Takes ownership of `fd`; the path is kept for error messages.
  FdHandle(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  base::Status Write(std::string_view data) override {
    // One call may take fewer bytes than offered, so the rest is offered again: if 4096 of 10000
    // bytes are taken, 5904 remain. Empty data succeeds without a system call.
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        // Interrupted before any byte was taken, so the same data is sent again.
        if (errno == EINTR) continue;
        return base::Fail(pathError("write", path_));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  base::Status Sync() override {
    if (::fsync(fd_.get()) != 0) return base::Fail(pathError("sync", path_));
    return {};
  }

  base::Status Close() override {
    // Released before the close, or the destructor would close the same number again, which
    // another thread may have been given meanwhile.
    int fd = fd_.release();
    // Linux releases the descriptor even when close reports an error, so it is never retried.
    if (::close(fd) != 0) return base::Fail(pathError("close", path_));
    return {};
  }

 private:
  base::UniqueFd fd_;
  std::string path_;
};

base::Result<std::unique_ptr<Handle>> openReadOnly(const std::string& path) {
  // Read-only access works for both folders and files; opening a folder for writing fails with
  // EISDIR.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(pathError("open", path));
  return std::make_unique<FdHandle>(fd, path);
}

class LinuxFilesystem final : public Filesystem {
 public:
  // Linux flushes a folder or a file through a read-only descriptor.
  base::Result<std::unique_ptr<Handle>> openDir(const std::string& path) override {
    return openReadOnly(path);
  }
  base::Result<std::unique_ptr<Handle>> openFile(const std::string& path) override {
    return openReadOnly(path);
  }

  base::Result<std::unique_ptr<Handle>> createExclusive(const std::string& path,
                                                        mode_t mode) override {
    // O_CREAT with O_EXCL makes the check and the creation one step, so two writers choosing the
    // same name cannot both succeed.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return base::Fail(pathError("open", path));
    // The handle owns the descriptor from here, so a failing fchmod below still closes it.
    auto handle = std::make_unique<FdHandle>(fd, path);
    // The umask may have narrowed the mode; set it exactly, before any byte is written.
    if (::fchmod(fd, mode) != 0) return base::Fail(pathError("chmod", path));
    return handle;
  }

  base::Status mkdirAll(const std::string& path, mode_t mode) override {
    return base::MkdirAll(path, mode);
  }

  base::Status rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      // Go's *LinkError: "rename old new: text".
      return base::Fail(pathError("rename", from + " " + to));
    }
    return {};
  }

  base::Status remove(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return {};
    // unlink answers EISDIR for a folder on Linux and EPERM by POSIX, so both lead to a try with
    // rmdir.
    if (errno == EISDIR || errno == EPERM) {
      if (::rmdir(path.c_str()) == 0) return {};
      // Not a folder after all: unlink's EPERM was the real refusal, so it is put back for the
      // message. Other rmdir errors, such as that of a folder with entries, stand.
      if (errno == ENOTDIR) errno = EPERM;
    }
    return base::Fail(pathError("remove", path));
  }

  base::Status symlink(const std::string& target, const std::string& path) override {
    if (::symlink(target.c_str(), path.c_str()) != 0) {
      return base::Fail(pathError("symlink", target + " " + path));
    }
    return {};
  }

  base::Result<std::string> readlink(const std::string& path) override {
    std::string buffer(PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return base::Fail(pathError("readlink", path));
    // readlink writes no terminator; its count gives the length.
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }

  base::Result<std::vector<Entry>> list(const std::string& folder) override {
    namespace stdfs = std::filesystem;
    std::error_code ec;
    std::vector<Entry> entries;
    stdfs::directory_iterator it(folder, ec);
    // A failed open or step sets `ec` and ends the loop; the check after it then drops the entries
    // gathered so far.
    for (stdfs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      // Looks at the name without following a link. If this fails the entry is still listed, as
      // kOther.
      stdfs::file_status status = it->symlink_status(type_ec);
      entries.push_back({it->path().filename().string(), kindFrom(status.type())});
    }
    if (ec) return base::Fail(base::Error::FromErrno(ec.value(), "open", folder));
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  base::Result<Kind> kindOf(const std::string& path, bool follow) override {
    struct stat st {};
    int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) {
      // ENOTDIR covers a path such as `plain/x` where `plain` is a file. A link leading nowhere is
      // kMissing when followed and kLink when not.
      if (errno == ENOENT || errno == ENOTDIR) return Kind::kMissing;
      return base::Fail(pathError(follow ? "stat" : "lstat", path));
    }
    if (S_ISREG(st.st_mode)) return Kind::kFile;
    if (S_ISDIR(st.st_mode)) return Kind::kDir;
    if (S_ISLNK(st.st_mode)) return Kind::kLink;
    return Kind::kOther;
  }

  base::Status removeAll(const std::string& path) override {
    std::error_code ec;
    // Links are removed without being followed, and a missing path sets no error.
    std::filesystem::remove_all(path, ec);
    if (ec) return base::Fail(base::Error::FromErrno(ec.value(), "unlinkat", path));
    return {};
  }

 private:
  static Kind kindFrom(std::filesystem::file_type type) {
    switch (type) {
      case std::filesystem::file_type::regular:
        return Kind::kFile;
      case std::filesystem::file_type::directory:
        return Kind::kDir;
      case std::filesystem::file_type::symlink:
        return Kind::kLink;
      default:
        return Kind::kOther;
    }
  }
};

}  // namespace

Filesystem& systemFilesystem() {
  // Built on the first call; the language makes that initialization happen once even with several
  // threads.
  static LinuxFilesystem linux_filesystem;
  return linux_filesystem;
}

}  // namespace pelmor::atomicfile::internal
