/*
 * Both answers come from a single system call: stat follows a link and lstat does not, so a
 * dangling link is present yet has no identity.
 */
#include <sys/stat.h>

#include "agent/tray/file_identity.h"

namespace pelmor::tray {

std::optional<FileIdentity> identityOf(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool present(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

}  // namespace pelmor::tray
