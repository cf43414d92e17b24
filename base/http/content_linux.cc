/*
 * Turns a path or an already open descriptor into a size, a modification time and a read_at over
 * pread. The size is read once by fstat, so it doesn't follow a file that grows or shrinks later.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/http/content.h"

namespace pelmor::http {

base::Result<FileContent> OpenFileContent(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  return FileContentOf(base::UniqueFd(fd), path);
}

base::Result<FileContent> FileContentOf(base::UniqueFd fd, const std::string& path) {
  // Closed when the last copy of the content goes.
  auto file = std::make_shared<base::UniqueFd>(std::move(fd));
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "stat", path));
  }
  // Linux lets a directory be opened with O_RDONLY, so it is refused here and not at the first
  // read.
  if (S_ISDIR(info.st_mode)) {
    return base::Fail(base::Errorf("read {}: is a directory", path));
  }
  FileContent result;
  result.content.size = info.st_size;
  result.modtime = base::Time(std::chrono::seconds(info.st_mtim.tv_sec) +
                              std::chrono::nanoseconds(info.st_mtim.tv_nsec));
  // Capturing `file` by value keeps the descriptor open after this function returns.
  result.content.read_at = [file, path](int64_t offset,
                                        std::span<char> buffer) -> base::Result<size_t> {
    while (true) {
      ssize_t n = ::pread(file->get(), buffer.data(), buffer.size(), offset);
      if (n >= 0) return static_cast<size_t>(n);
      // EINTR means a signal arrived before any data was read, so the same read is repeated.
      if (errno != EINTR) return base::Fail(base::Error::FromErrno(errno, "read", path));
    }
  };
  return result;
}

}  // namespace pelmor::http
