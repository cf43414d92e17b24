/*
 * Reads a file into a string through a 64 KiB stack buffer, refusing content longer than the
 * limit.
 */
#include <fcntl.h>

#include <cerrno>

#include "base/read_file.h"
#include "base/unique_fd.h"

namespace pelmor::base {

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(Error::FromErrno(errno, "open", path));
  std::string content;
  char buffer[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before it returned any bytes, so trying again loses nothing.
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read", path));
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
    // Checked after each append: exactly `limit` bytes pass, and memory overshoots by at most one
    // buffer.
    if (content.size() > limit) return Fail(internal::FileTooLargeError(path, limit));
  }
}

}  // namespace pelmor::base
