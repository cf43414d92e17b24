// The admin socket's Linux door: its folder's mode, the socket file's owner and mode, and the
// peer's uid checked against root, the agent's user and the installing user.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "agent/host/doors/admin_socket.h"
#include "base/quote.h"
#include "base/socket_folder.h"

namespace pelmor::host {
namespace {

// The installing user as a uid: a number, or a name from the user database.
base::Result<uid_t> ownerUid(const std::string& owner) {
  uid_t uid = 0;
  auto [end, ec] = std::from_chars(owner.data(), owner.data() + owner.size(), uid);
  if (ec == std::errc() && end == owner.data() + owner.size()) return uid;
  passwd pw{};
  passwd* found = nullptr;
  std::string buf(16384, '\0');
  int err = ::getpwnam_r(owner.c_str(), &pw, buf.data(), buf.size(), &found);
  if (found == nullptr) {
    base::Error cause = err != 0 ? base::Error::FromErrno(err) : base::Error("no such user");
    return base::Fail(base::Wrapf(cause, "the install user {}", base::Quote(owner)));
  }
  return pw.pw_uid;
}

std::string folderOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// The socket's folder. Folders made here get the door's mode: passable (0711) when an installing
// user must reach the socket, private (0700) otherwise. An existing folder keeps its mode (it may
// be /run), except that an installing user is given passage; the socket's own mode and the
// peer check keep everyone else out. A folder that others share (sticky, or writable by them)
// or own is refused rather than changed under them.
base::Status socketFolder(const std::string& folder, bool passable) {
  if (base::Result<bool> made =
          base::MakeFolder(folder, passable ? base::kFolderPassable : base::kFolderPrivate);
      !made) {
    return base::Fail(made.error());
  }
  base::Result<base::FolderInfo> info = base::InspectFolder(folder);
  if (!info) return base::Fail(info.error());
  if (!info->own) return base::Fail(base::Errorf("{} is not a folder of this agent's own", folder));
  constexpr mode_t kPassage = S_IXGRP | S_IXOTH;
  if (passable && (info->mode & kPassage) != kPassage &&
      ::chmod(folder.c_str(), info->mode | kPassage) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "chmod", folder));
  }
  return {};
}

}  // namespace

base::Status restrictDoor(const std::string& socket_path, const std::string& owner) {
  if (owner.empty()) {
    if (::chmod(socket_path.c_str(), 0600) != 0) {
      return base::Fail(base::Error::FromErrno(errno, "chmod", socket_path));
    }
    return {};
  }
  base::Result<uid_t> uid = ownerUid(owner);
  if (!uid) return base::Fail(uid.error());
  if (*uid != ::geteuid() && ::lchown(socket_path.c_str(), *uid, static_cast<gid_t>(-1)) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "chown", socket_path));
  }
  if (::chmod(socket_path.c_str(), 0600) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "chmod", socket_path));
  }
  return {};
}

void serveLocal(const base::Context& ctx, const std::string& socket_path, const std::string& owner,
                LocalRequests& local, const base::Logf& logf, const AdminSocketLimits& limits) {
  if (socket_path.empty()) return;
  std::optional<uid_t> owner_uid;
  if (!owner.empty()) {
    base::Result<uid_t> uid = ownerUid(owner);
    if (!uid) {
      logf("admin socket: restricting {}: {} (local CLI unavailable)", socket_path, uid.error());
      return;
    }
    owner_uid = *uid;
  }
  if (base::Status s = socketFolder(folderOf(socket_path), owner_uid.has_value()); !s) {
    logf("admin socket: {} (local CLI unavailable)", s.error());
    return;
  }
  const uid_t self = ::geteuid();
  auto allowed = [owner_uid, self](uid_t uid) {
    return uid == 0 || uid == self || (owner_uid && uid == *owner_uid);
  };
  listenAndServe(ctx, socket_path, owner, allowed, local, logf, limits);
}

}  // namespace pelmor::host
