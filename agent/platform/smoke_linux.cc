// The smoke test's scratch files on Linux.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "agent/platform/smoke.h"

namespace pelmor::platform::internal {

base::Result<std::string> makeScratchFolder() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "pelmor-qemu-smoke-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so pattern then holds the folder's real name;
  // the folder is open to its owner only.
  if (mkdtemp(pattern.data()) == nullptr) {
    return base::Fail(base::Error::FromErrno(errno, "mkdirtemp", pattern));
  }
  return pattern;
}

base::Status makeScratchDisk(const std::string& path, int64_t size) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  // Extending the empty file makes it read as zeros.
  int r = ftruncate(fd, size);
  // Saved before close, which may overwrite errno.
  int e = errno;
  close(fd);
  if (r != 0) return base::Fail(base::Error::FromErrno(e, "truncate", path));
  return {};
}

}  // namespace pelmor::platform::internal
