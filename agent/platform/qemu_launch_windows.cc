// The launch's Windows leaves. A mode carries no rights on Windows, so the sockets' folder is
// closed to other users by a protected access list (LocalSystem and the Administrators, handed
// down to the sockets QEMU makes there), set at every launch.
#include <filesystem>
#include <fstream>

#include "agent/platform/qemu_launch.h"
#include "base/input_file.h"
#include "base/mkdir_all.h"
#include "base/win32_acl.h"

namespace pelmor::platform::internal {

base::Status secureSocketDir(std::string_view what, const std::string& socket_path) {
  if (socket_path.empty()) return {};
  std::filesystem::path parent = std::filesystem::path(socket_path).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  base::Status secured = base::MkdirAll(dir, 0700);
  if (secured) secured = base::win32::SetPathAcl(dir, base::win32::kPrivateFolderAcl);
  if (!secured) return base::Fail(base::Wrapf(secured.error(), "platform: {} dir {}", what, dir));
  return {};
}

// The folder and the file made, and a log past its cap kept once as ".prev"; Windows gives them
// the access of the folder above.
void prepareSerialLog(const std::string& path) {
  if (path.empty()) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  base::Result<base::FileStat> st = base::Stat(path);
  if (st && st->size > kSerialLogMax) fs::rename(path, path + ".prev", ec);
  std::ofstream(path, std::ios::app | std::ios::binary);
}

}  // namespace pelmor::platform::internal
