/*
 * Reads a path's modification time through stat, following symbolic links; a failure yields no
 * stamp.
 */
#include "reverse-proxy/file_stamp.h"

#include <sys/stat.h>

namespace pelmor::reverseproxy {

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_mtim};
}

}  // namespace pelmor::reverseproxy
