// A file's modification time as the reloaders compare it: equal or not, never older or newer.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace pelmor::reverseproxy {

struct FileStamp {
  std::timespec mtime{};
  bool operator==(const FileStamp& other) const {
    return mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec;
  }
};

// The file's stamp; none when it cannot be stat'ed.
std::optional<FileStamp> StampOf(const std::string& path);

}  // namespace pelmor::reverseproxy
