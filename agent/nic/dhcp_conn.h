// The Linux transport of the DHCP client: three UDP sockets on the host's address on the adapter's
// LAN (the address that lies on its default gateway's subnet) and the wildcard address, rebound
// whenever that address changes between two sends. The message goes out from a socket of its own
// port; replies come back on any of the three.
#pragma once

#include <functional>
#include <string>

#include "agent/nic/dhcp.h"
#include "agent/nic/inventory.h"

namespace pelmor::nic {

// The host's address on the adapter, bare; "" without one.
using LANAddrReader = std::function<std::string(const std::string& dev)>;

// `inventory` outlives every transport the opener makes.
DHCPOpener LinuxDHCPOpener(const Inventory& inventory);
// The transport of the system this runs on (dhcp_conn_linux.cc, dhcp_conn_windows.cc).
DHCPOpener ThisSystemDHCPOpener(const Inventory& inventory);
// Used inside the folder and by its tests: 67 and 68 are the standard ports.
DHCPOpener linuxDHCPOpener(LANAddrReader lan_addr, uint16_t server_port = 67,
                           uint16_t client_port = 68);

}  // namespace pelmor::nic
