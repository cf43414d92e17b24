/*
 * Reads the owner with lstat, so a symbolic link answers its own owner and not its target's.
 */
#include <sys/stat.h>

#include <cerrno>

#include "agent/platform/file_owner.h"

namespace pelmor::platform {

base::Result<uint32_t> FileOwner(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "lstat", path));
  }
  return static_cast<uint32_t>(st.st_uid);
}

}  // namespace pelmor::platform
