// The transports of the DHCP client: three UDP sockets on the host's address on the adapter's LAN
// (the address that lies on its default gateway's subnet) and the wildcard address, rebound
// whenever that address changes between two sends. The message goes out from a socket of its own
// port; replies come back on any of the three, whose readers share one queue. The systems differ
// in the order of the sockets, in the decoy Windows sends ahead of each message, and in their
// socket calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/nic/dhcp.h"
#include "agent/nic/inventory.h"
#include "base/pollable_fd.h"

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
// On Winsock, with the decoy sent ahead of every message.
DHCPOpener windowsDHCPOpener(LANAddrReader lan_addr, uint16_t server_port = 67,
                             uint16_t client_port = 68);

namespace internal {

// Which sockets the transport opens for the host's address, in order, and which of them sends the
// message and which the decoy (-1: none).
struct UDPLayout {
  struct Socket {
    bool wildcard = false;     // 0.0.0.0 rather than the host's address
    bool client_port = false;  // the client port rather than one the system chooses
  };
  std::vector<Socket> sockets;
  int tx = 0;
  int decoy = -1;
};

DHCPOpener udpDHCPOpener(LANAddrReader lan_addr, UDPLayout layout, uint16_t server_port,
                         uint16_t client_port);
// "addr:port", the address in brackets when it holds a colon.
std::string hostPort(const std::string& addr, uint16_t port);

// The errors as one, their texts on lines of their own.
base::Error joined(const std::vector<base::Error>& errs);

// The system's half (dhcp_conn_linux.cc, dhcp_conn_windows.cc).
// A UDP socket over IPv4 bound to addr:port after SO_REUSEADDR and SO_BROADCAST are set; the
// errors of setting them are joined.
base::Result<std::unique_ptr<base::internal::PollableFd>> dhcpSocket(const std::string& addr,
                                                                     uint16_t port);
// Sends `bytes` from the socket to 255.255.255.255:`port`.
base::Status broadcastFrom(base::internal::PollableFd& from, const std::string& bytes,
                           uint16_t port);
// One datagram into `buffer` from a readable socket: its size, or EAGAIN or EINTR when the reader
// should wait again, any other error ending the reader (its socket was closed).
base::internal::Attempt readDatagram(base::internal::PollableFd& fd, char* buffer, size_t size);

}  // namespace internal

}  // namespace pelmor::nic
