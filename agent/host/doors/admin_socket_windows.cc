// The admin socket's Windows door (the socket's access list, the peer's account checked against
// the administrators and the installing user) comes with the Windows install; until then the
// door stays shut and says why, as any door that cannot be secured.
#include "agent/host/doors/admin_socket.h"
#include "base/windows_pending.h"

namespace pelmor::host {

base::Status restrictDoor(const std::string& socket_path, const std::string& /*owner*/) {
  return base::Fail(base::NotBuiltForWindows("restrict " + socket_path));
}

void serveLocal(const base::Context& /*ctx*/, const std::string& socket_path,
                const std::string& owner, LocalRequests& /*local*/, const base::Logf& logf,
                const AdminSocketLimits& /*limits*/) {
  if (socket_path.empty()) return;
  logf("admin socket: restricting {}: {} (local CLI unavailable)", socket_path,
       restrictDoor(socket_path, owner).error());
}

}  // namespace pelmor::host
