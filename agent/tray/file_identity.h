// Files as the icon watches them: the program's own file, to tell a replaced one from the one
// that started, and the layout's update files, which count without following a link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelmor::tray {

// A file as the system knows it: device and inode on Linux, the volume's serial number and the
// file's index on Windows.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
// The identity of the file at `path`, following links; none when it cannot be examined.
std::optional<FileIdentity> identityOf(const std::string& path);
// Whether a name exists at `path`, a link counting as itself.
bool present(const std::string& path);

}  // namespace pelmor::tray
