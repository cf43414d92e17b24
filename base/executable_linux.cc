/*
 * Resolves the program's path with one readlink into a stack buffer.
 */
#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "base/executable.h"

namespace pelmor::base {

Result<std::string> Executable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return Fail(Error::FromErrno(errno, "readlink", "/proc/self/exe"));
  // readlink cuts a long target short without an error, so a full buffer counts as truncated.
  if (n >= static_cast<ssize_t>(sizeof buf)) {
    return Fail(Error::FromErrno(ENAMETOOLONG, "readlink", "/proc/self/exe"));
  }
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace pelmor::base
