// The launch's Linux leaves: the sockets' private folder and the serial log's file modes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "agent/platform/qemu_launch.h"
#include "base/socket_folder.h"

namespace pelmor::platform::internal {
namespace {

namespace fs = std::filesystem;

std::string folderOf(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

base::Status secureSocketDir(std::string_view what, const std::string& socket_path) {
  if (socket_path.empty()) return {};
  std::string dir = folderOf(socket_path);
  auto failed = [&](const base::Error& error) {
    return base::Fail(base::Wrapf(error, "platform: {} dir {}", what, dir));
  };
  base::Result<bool> made = base::MakeFolder(dir, base::kFolderPrivate);
  if (!made) return failed(made.error());
  base::Result<base::FolderInfo> info = base::InspectFolder(dir);
  if (!info) return failed(info.error());
  if (!info->own) {
    return base::Fail(base::Errorf(
        "platform: {} dir {} is open to others (mode {:04o}, owner {}): the guest's sockets need "
        "a folder that only this agent's user may list or write",
        what, dir, info->mode, info->owner));
  }
  // A folder of our own is closed to others' reading and writing. Whether others may pass is
  // left as it is: the admin socket opens its folder for an installing user's passage, and
  // closing that on every launch would lock the user out.
  if (base::Status narrowed = base::NarrowFolder(dir, *info); !narrowed) {
    return failed(narrowed.error());
  }
  return {};
}

void prepareSerialLog(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::string dir = folderOf(path);
  if (fs::create_directories(dir, ec)) chmod(dir.c_str(), 0755);
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && st.st_size > kSerialLogMax) {
    rename(path.c_str(), (path + ".prev").c_str());
  }
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd >= 0) close(fd);
  chmod(path.c_str(), 0640);
}

}  // namespace pelmor::platform::internal
