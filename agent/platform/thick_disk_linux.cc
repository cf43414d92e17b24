#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "agent/platform/thick_disk.h"

namespace pelmor::platform {

namespace internal {

namespace {

constexpr size_t kZeroChunk = 8 << 20;
constexpr int64_t kBlock = 4096;

int fdOf(intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

std::optional<diskFile> diskFile::resume(const std::string& partial, int64_t size, int64_t& from) {
  int fd = ::open(partial.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > size) {
    ::close(fd);
    return std::nullopt;
  }
  // Only what is allocated counts: the file's length may run past blocks that never reached the
  // disk, and a hole must never be published as part of a thick disk.
  off_t hole = lseek(fd, 0, SEEK_HOLE);
  int64_t kept = hole < 0 ? 0 : std::min<int64_t>(hole, st.st_size);
  from = kept / kBlock * kBlock;
  return diskFile(partial, fd);
}

base::Result<diskFile> diskFile::create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  return diskFile(path, fd);
}

base::Result<diskFile> diskFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  return diskFile(path, fd);
}

base::Result<int64_t> diskFile::size() const {
  struct stat st;
  if (fstat(fdOf(handle_), &st) != 0)
    return base::Fail(base::Error::FromErrno(errno, "stat", path_));
  return static_cast<int64_t>(st.st_size);
}

base::Status diskFile::allocate(int64_t from, int64_t size) {
  const int fd = fdOf(handle_);
  // One shared chunk of zeros, page-aligned so the kernel can take it in whole pages.
  static const std::unique_ptr<char, decltype(&std::free)> zeros(
      [] {
        void* p = nullptr;
        if (posix_memalign(&p, 4096, kZeroChunk) != 0) return static_cast<char*>(nullptr);
        std::memset(p, 0, kZeroChunk);
        return static_cast<char*>(p);
      }(),
      &std::free);
  if (!zeros) return base::Fail(base::Error::FromErrno(ENOMEM));
  auto write_zeros = [&](int64_t& at, int64_t end) -> base::Status {
    while (at < end) {
      size_t n = static_cast<size_t>(std::min<int64_t>(end - at, kZeroChunk));
      ssize_t w = pwrite(fd, zeros.get(), n, at);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::Error::FromErrno(errno, "write"));
      }
      at += w;
    }
    return {};
  };
  // The whole blocks go straight to the disk, past the page cache, which is several times
  // faster for a file that nothing reads back now; the ragged ends, and file systems without
  // direct writes, take the ordinary path.
  int64_t at = from;
  int64_t head = std::min(size, (from + kBlock - 1) / kBlock * kBlock);
  int64_t body = head + (size - head) / kBlock * kBlock;
  if (auto s = write_zeros(at, head); !s) return s;
  int flags = fcntl(fd, F_GETFL);
  if (body > head && flags >= 0 && fcntl(fd, F_SETFL, flags | O_DIRECT) == 0) {
    base::Status direct = write_zeros(at, body);
    fcntl(fd, F_SETFL, flags);
    if (!direct) return direct;
  }
  if (auto s = write_zeros(at, size); !s) return s;
  if (fsync(fd) != 0) return base::Fail(base::Error::FromErrno(errno, "sync"));
  return {};
}

void diskFile::truncate(int64_t size) { (void)!ftruncate(fdOf(handle_), size); }

base::Status diskFile::close() {
  if (handle_ < 0) return {};
  if (::close(fdOf(std::exchange(handle_, -1))) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "close", path_));
  }
  return {};
}

base::Status removeFile(const std::string& path) {
  if (unlink(path.c_str()) != 0) return base::Fail(base::Error::FromErrno(errno, "remove", path));
  return {};
}

base::Status linkFile(const std::string& from, const std::string& to) {
  if (link(from.c_str(), to.c_str()) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "link", to));
  }
  return {};
}

}  // namespace internal

base::Status SetNoCOW(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return base::Fail(
        base::Wrapf(base::Error::FromErrno(errno, "open", dir), "platform: no-COW {}", dir));
  }
  int flags = 0;
  base::Status result;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    if ((flags & FS_NOCOW_FL) == 0) {
      flags |= FS_NOCOW_FL;
      if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0 && errno != EOPNOTSUPP && errno != ENOTTY &&
          errno != EINVAL) {
        result = base::Fail(
            base::Wrapf(base::Error::FromErrno(errno, "ioctl", dir), "platform: no-COW {}", dir));
      }
    }
  } else if (errno != EOPNOTSUPP && errno != ENOTTY && errno != EINVAL) {
    // A file system without attribute flags (tmpfs) has no copy-on-write to turn off.
    result = base::Fail(
        base::Wrapf(base::Error::FromErrno(errno, "ioctl", dir), "platform: no-COW {}", dir));
  }
  close(fd);
  return result;
}

base::Status ChownLike(const std::string& dir, const std::string& path) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat", dir));
  if (lchown(path.c_str(), st.st_uid, st.st_gid) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "lchown", path));
  }
  return {};
}

}  // namespace pelmor::platform
