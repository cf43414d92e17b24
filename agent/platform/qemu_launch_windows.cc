// The launch's Windows leaves. The sockets' folder closed to other users comes with machine
// control (an access list, not a mode); until then a launch that needs one says so.
#include <filesystem>
#include <fstream>

#include "agent/platform/qemu_launch.h"
#include "base/input_file.h"
#include "base/windows_pending.h"

namespace pelmor::platform::internal {

base::Status secureSocketDir(std::string_view what, const std::string& socket_path) {
  if (socket_path.empty()) return {};
  return base::Fail(base::NotBuiltForWindows(fmt::format("platform: {} dir", what)));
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
