// The Winsock half of the DHCP transport. The sockets are `tx` on the host's address with a port
// of the system's choosing, which sends the message, `hold` on that address's client port, which
// sends the decoy (the message with a type no server takes) ahead of it, so that the client port
// is in use from that address before the request leaves, and `rx` on the wildcard address's
// client port.
#include <cerrno>

#include "agent/nic/dhcp_conn.h"
#include "agent/nic/fingerprint.h"
#include "base/win32_sockets.h"

namespace pelmor::nic {
namespace internal {

using base::internal::PollableFd;

base::Result<std::unique_ptr<PollableFd>> dhcpSocket(const std::string& addr, uint16_t port) {
  base::win32::StartWinsock();
  const SOCKET s = base::win32::NewSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return base::Fail(base::win32::ErrorOf(::WSAGetLastError(), "socket"));
  auto fd = std::make_unique<PollableFd>(base::UniqueFd(base::win32::AsFd(s)),
                                         "udp " + hostPort(addr, port));
  const BOOL on = TRUE;
  std::vector<base::Error> errs;
  for (int option : {SO_REUSEADDR, SO_BROADCAST}) {
    if (::setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
      errs.push_back(base::win32::ErrorOf(::WSAGetLastError(), "setsockopt"));
    }
  }
  if (!errs.empty()) return base::Fail(joined(errs));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  if (::inet_pton(AF_INET, addr.c_str(), &at.sin_addr) != 1) {
    return base::Fail(base::Errorf("bind: invalid address {}", addr));
  }
  if (::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    return base::Fail(base::win32::ErrorOf(::WSAGetLastError(), "bind"));
  }
  return fd;
}

base::Status broadcastFrom(PollableFd& from, const std::string& bytes, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  if (::sendto(base::win32::AsSocket(from.fd()), bytes.data(), static_cast<int>(bytes.size()), 0,
               reinterpret_cast<const sockaddr*>(&to), sizeof to) == SOCKET_ERROR) {
    return base::Fail(base::win32::ErrorOf(
        ::WSAGetLastError(), "write", from.name() + "->255.255.255.255:" + std::to_string(port)));
  }
  return {};
}

// Windows reports an earlier send's ICMP port-unreachable and a datagram larger than the buffer
// as failed reads of a socket that still works: only its close ends the reader.
base::internal::Attempt readDatagram(PollableFd& fd, char* buffer, size_t size) {
  const int n = ::recv(base::win32::AsSocket(fd.fd()), buffer, static_cast<int>(size), 0);
  if (n != SOCKET_ERROR) return {static_cast<size_t>(n), 0};
  const int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return {0, EAGAIN};
  if (err == WSAEINTR || err == WSAECONNRESET || err == WSAEMSGSIZE) return {0, EINTR};
  return {0, base::win32::ErrnoOf(static_cast<DWORD>(err))};
}

}  // namespace internal

DHCPOpener windowsDHCPOpener(LANAddrReader lan_addr, uint16_t server_port, uint16_t client_port) {
  return internal::udpDHCPOpener(
      std::move(lan_addr),
      {.sockets = {{}, {.client_port = true}, {.wildcard = true, .client_port = true}},
       .tx = 0,
       .decoy = 1},
      server_port, client_port);
}

DHCPOpener ThisSystemDHCPOpener(const Inventory& inventory) {
  return windowsDHCPOpener(
      [&inventory](const std::string& dev) { return LANAddr(inventory, dev); });
}

}  // namespace pelmor::nic
