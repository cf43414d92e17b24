/*
 * Creates folders with an exact mode, and inspects and narrows existing ones. NarrowFolder works
 * from the FolderInfo that InspectFolder filled in and does not look again, so the two calls must
 * concern the same folder.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/socket_folder.h"

namespace pelmor::base {

Result<bool> MakeFolder(const std::string& folder, mode_t mode) {
  // The missing folders, outermost first.
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  // Walks up to the first folder that exists. A relative path ends when its parent is empty.
  for (std::filesystem::path p = folder; !p.empty() && !std::filesystem::exists(p, ec);
       p = p.parent_path()) {
    missing.insert(missing.begin(), p);
    // The root is its own parent, so the walk would not end there.
    if (p == p.parent_path()) break;
  }
  for (const std::filesystem::path& p : missing) {
    if (::mkdir(p.c_str(), mode) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else: not ours to set
      return Fail(Error::FromErrno(errno, "mkdir", p.string()));
    }
    // mkdir's mode passes through the umask; the folder gets the mode asked for.
    if (::chmod(p.c_str(), mode) != 0) return Fail(Error::FromErrno(errno, "chmod", p.string()));
  }
  return !missing.empty() && missing.back() == std::filesystem::path(folder);
}

Result<FolderInfo> InspectFolder(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", folder));
  FolderInfo info{static_cast<mode_t>(st.st_mode & 07777), st.st_uid, false};
  // Group write alone does not rule a folder out: 0775 is own, 0757 and 01700 are not.
  info.own =
      S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_ISVTX | S_IWOTH)) == 0;
  return info;
}

Status NarrowFolder(const std::string& folder, const FolderInfo& info) {
  constexpr mode_t kReadWriteOthers = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
  // The mask is 0066, so 0775 becomes 0711. A folder that is not own is left alone, and that
  // counts as success.
  if (!info.own || (info.mode & kReadWriteOthers) == 0) return {};
  if (::chmod(folder.c_str(), info.mode & ~kReadWriteOthers) != 0) {
    return Fail(Error::FromErrno(errno, "chmod", folder));
  }
  return {};
}

}  // namespace pelmor::base
