#include <cerrno>

#include "base/mkdir_all.h"
#include "base/win32.h"

namespace pelmor::base {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The attributes of `path`, or INVALID_FILE_ATTRIBUTES when there is nothing.
DWORD AttributesOf(const std::string& path) {
  return ::GetFileAttributesW(win32::Wide(path).c_str());
}

}  // namespace

Status Mkdir(const std::string& path, mode_t /*mode*/) {
  if (!::CreateDirectoryW(win32::Wide(path).c_str(), nullptr)) {
    return Fail(win32::LastError("mkdir", path));
  }
  return {};
}

// Windows gives a new folder the access its parent passes on: `mode` has no counterpart.
Status MkdirAll(const std::string& path, mode_t /*mode*/) {
  if (DWORD attributes = AttributesOf(path); attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Fail(Error::FromErrno(ENOTDIR, "mkdir", path));
  }
  size_t end = path.size();
  while (end > 0 && IsSeparator(path[end - 1])) --end;
  size_t start = end;
  while (start > 0 && !IsSeparator(path[start - 1])) --start;
  if (start > 1) {
    if (Status parent = MkdirAll(path.substr(0, start - 1), 0); !parent) return parent;
  }
  if (!::CreateDirectoryW(win32::Wide(path).c_str(), nullptr)) {
    Error error = win32::LastError("mkdir", path);
    // Made meanwhile by someone else: fine.
    if (DWORD attributes = AttributesOf(path);
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return {};
    }
    return Fail(error);
  }
  return {};
}

}  // namespace pelmor::base
