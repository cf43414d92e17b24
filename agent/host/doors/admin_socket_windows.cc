// The admin socket's Windows door. A mode carries no rights here and Windows names no peer's
// account on a Unix socket, so access lists are the door: the socket's folder is private
// (LocalSystem and the Administrators), and the socket file's own protected list admits them and
// the installing user. Windows checks that list when a client connects.
#include <filesystem>

#include "agent/host/doors/admin_socket.h"
#include "base/mkdir_all.h"
#include "base/quote.h"
#include "base/win32_acl.h"

namespace pelmor::host {

namespace {

// The socket's list: the private file's, and generic write (which connecting takes) for the
// installing user when one is named.
base::Result<std::string> doorAcl(const std::string& owner) {
  std::string sddl(base::win32::kPrivateFileAcl);
  if (owner.empty()) return sddl;
  base::Result<std::string> sid = base::win32::CanonicalSid(owner);
  if (!sid) return base::Fail(base::Wrapf(sid.error(), "the install user {}", base::Quote(owner)));
  return sddl + "(A;;FW;;;" + *sid + ")";
}

}  // namespace

// Set at every start, and read back: a list that did not take keeps the door shut. Without an
// installing user the list is the private file's, what the private folder hands down anyway,
// so that the socket never depends on where an inherited entry came from.
base::Status restrictDoor(const std::string& socket_path, const std::string& owner) {
  base::Result<std::string> sddl = doorAcl(owner);
  if (!sddl) return base::Fail(sddl.error());
  return base::win32::ProtectPath(socket_path, *sddl);
}

void serveLocal(const base::Context& ctx, const std::string& socket_path, const std::string& owner,
                LocalRequests& local, const base::Logf& logf, const AdminSocketLimits& limits) {
  if (socket_path.empty()) return;
  const std::string folder = std::filesystem::path(socket_path).parent_path().string();
  if (base::Status made = base::MkdirAll(folder, 0700); !made) {
    logf("admin socket: {} (local CLI unavailable)", made.error());
    return;
  }
  if (base::Status s = base::win32::SetPathAcl(folder, base::win32::kPrivateFolderAcl); !s) {
    logf("admin socket: {} (local CLI unavailable)", s.error());
    return;
  }
  // Whoever got through the socket's access list may use it: Windows reports a Unix socket's
  // peer by process only.
  listenAndServe(
      ctx, socket_path, owner, [](uint32_t) { return true; }, local, logf, limits);
}

}  // namespace pelmor::host
