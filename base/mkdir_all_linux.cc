/*
 * Makes folders on Linux, one at a time or with their missing parents. MkdirAll recurses up to the
 * nearest path that exists, then makes folders on the way back down.
 */
#include <sys/stat.h>

#include <cerrno>

#include "base/mkdir_all.h"

namespace pelmor::base {

Status Mkdir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return Fail(Error::FromErrno(errno, "mkdir", path));
  return {};
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno(ENOTDIR, "mkdir", path));
  }
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  // For "/a/b/", end is 4 and start 3, so the parent is "/a". For "/a", start is 1 and the
  // recursion stops before the root.
  if (start > 1) {
    if (Status parent = MkdirAll(path.substr(0, start - 1), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    Error error = Error::FromErrno(errno, "mkdir", path);
    // Made meanwhile by someone else: fine, and not ours to chmod.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(error);
  }
  if (::chmod(path.c_str(), mode) != 0) return Fail(Error::FromErrno(errno, "chmod", path));
  return {};
}

}  // namespace pelmor::base
