#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/mkdir_all.h"
#include "base/unique_fd.h"
#include "shared/atomicfile/filesystem.h"

namespace pelmor::atomicfile::internal {

namespace {

base::Error pathError(std::string_view op, const std::string& path) {
  return base::Error::FromErrno(errno, op, path);
}

class FdHandle final : public Handle {
 public:
  FdHandle(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  base::Status Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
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
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return base::Fail(pathError("open", path));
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
    if (::unlink(path.c_str()) != 0) return base::Fail(pathError("remove", path));
    return {};
  }
};

}  // namespace

Filesystem& systemFilesystem() {
  static LinuxFilesystem linux_filesystem;
  return linux_filesystem;
}

}  // namespace pelmor::atomicfile::internal
