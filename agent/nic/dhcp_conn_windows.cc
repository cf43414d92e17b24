#include "agent/nic/dhcp_conn.h"
#include "base/windows_pending.h"

namespace pelmor::nic {

// The DHCP sockets over Winsock are not built yet: every exchange fails at its open.
DHCPOpener ThisSystemDHCPOpener(const Inventory&) {
  return
      [](const base::Context&, const std::string& dev) -> base::Result<std::unique_ptr<dhcpConn>> {
        return base::Fail(base::NotBuiltForWindows("dhcp: the sockets on " + dev));
      };
}

}  // namespace pelmor::nic
