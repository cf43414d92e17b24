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
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::platform {

namespace {

constexpr size_t kZeroChunk = 8 << 20;

std::string folderOf(const std::string& path) {
  std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? std::string(".") : parent;
}

}  // namespace

namespace internal {

base::Status allocate(int fd, int64_t from, int64_t size) {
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
  constexpr int64_t kBlock = 4096;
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

int resumable(const std::string& partial, int64_t size, int64_t& from) {
  int fd = open(partial.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > size) {
    close(fd);
    return -1;
  }
  // Only what is allocated counts: the file's length may run past blocks that never reached the
  // disk, and a hole must never be published as part of a thick disk.
  off_t hole = lseek(fd, 0, SEEK_HOLE);
  int64_t kept = hole < 0 ? 0 : std::min<int64_t>(hole, st.st_size);
  from = kept / 4096 * 4096;
  return fd;
}

}  // namespace internal

base::Status AllocateThick(const std::string& path, int64_t size) {
  std::string partial = path + ".partial";
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    unlink(partial.c_str());
    return {};
  }
  if (errno != ENOENT) {
    base::Error cause = base::Error::FromErrno(errno, "lstat", path);
    return base::Fail(base::Error::Wrapping(
        fmt::format("platform: {}: {} -- refusing to touch it; move it aside if this node really "
                    "is new",
                    path, cause.message()),
        {cause}));
  }
  // An allocation that was interrupted (a stop, a kill, the start's time limit) goes on from what
  // it had written, so a disk too large to make in one start is made over several.
  int64_t from = 0;
  int fd = internal::resumable(partial, size, from);
  if (fd < 0) {
    if (unlink(partial.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::Wrapf(base::Error::FromErrno(errno, "remove", partial),
                                    "platform: discarding the interrupted allocation {}", partial));
    }
    fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    return base::Fail(base::Wrapf(base::Error::FromErrno(errno, "open", partial),
                                  "platform: creating {}", partial));
  }
  base::Status written = internal::allocate(fd, from, size);
  if (close(fd) != 0 && written)
    written = base::Fail(base::Error::FromErrno(errno, "close", partial));
  if (!written) {
    unlink(partial.c_str());
    return base::Fail(
        base::Error::Wrapping(fmt::format("platform: allocating {} bytes at {}: {} (out of disk?)",
                                          size, partial, written.error().message()),
                              {written.error()}));
  }
  if (link(partial.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    int e = errno;
    unlink(partial.c_str());
    return base::Fail(
        base::Wrapf(base::Error::FromErrno(e, "link", path), "platform: publishing {}", path));
  }
  if (unlink(partial.c_str()) != 0) {
    return base::Fail(base::Wrapf(base::Error::FromErrno(errno, "remove", partial),
                                  "platform: {} is made, but its allocation name {} stays", path,
                                  partial));
  }
  return atomicfile::SyncDir(folderOf(path));
}

base::Status ExtendThick(const std::string& path, int64_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::Fail(base::Wrapf(base::Error::FromErrno(errno, "open", path),
                                  "platform: opening {} to grow it", path));
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return base::Fail(base::Wrapf(base::Error::FromErrno(e, "stat", path), "platform: {}", path));
  }
  int64_t old_size = st.st_size;
  if (old_size >= size) {
    close(fd);
    return {};
  }
  base::Status written = internal::allocate(fd, old_size, size);
  if (!written) {
    (void)!ftruncate(fd, old_size);
    close(fd);
    return base::Fail(base::Error::Wrapping(
        fmt::format("platform: growing {} from {} to {} bytes: {} (out of disk?)", path, old_size,
                    size, written.error().message()),
        {written.error()}));
  }
  close(fd);
  return {};
}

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
