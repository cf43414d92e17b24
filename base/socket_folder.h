// Folders that hold sockets. A folder's mode has one owner, whoever made it for its purpose;
// the others who put sockets there may narrow what others can read or write, never whether they
// may pass, so that two users of one folder cannot fight over it.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace pelmor::base {

// Closed to everyone but this user.
inline constexpr mode_t kFolderPrivate = 0700;
// Others may pass through to a socket they know by name, but not list or change the folder; the
// socket's own owner and mode then decide who connects.
inline constexpr mode_t kFolderPassable = 0711;

// Makes `folder` and the parents it lacks, each with exactly `mode` (whatever the umask), and
// answers whether it made `folder` itself. An existing folder keeps its mode.
Result<bool> MakeFolder(const std::string& folder, mode_t mode);

// What lstat tells of a folder.
struct FolderInfo {
  mode_t mode = 0;  // the permission bits, 07777
  uid_t owner = 0;
  // A real folder (not a link) of the effective user that others cannot write or share (not
  // sticky, not writable by others): one this agent may narrow for its sockets.
  bool own = false;
};
Result<FolderInfo> InspectFolder(const std::string& folder);

// Takes the read and write rights of group and others from an own folder, keeping its passage
// bits (a folder made passable for an installing user stays passable).
Status NarrowFolder(const std::string& folder, const FolderInfo& info);

}  // namespace pelmor::base
