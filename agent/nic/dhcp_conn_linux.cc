/*
 * Supplies the Linux socket calls behind the shared UDP transport, and the openers that select its
 * socket layout. The transport calls dhcpSocket for each layout entry when it binds, broadcastFrom
 * when it sends, and readDatagram from its reader tasks. Failures come back as errors built from
 * errno, which the transport wraps with the socket's address or uses to end a reader.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "agent/nic/dhcp_conn.h"
#include "agent/nic/fingerprint.h"

namespace pelmor::nic {
namespace internal {

using base::internal::PollableFd;

base::Result<std::unique_ptr<PollableFd>> dhcpSocket(const std::string& addr, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "socket"));
  // Closes the descriptor on each failing return below, until ownership moves to the PollableFd.
  base::UniqueFd owned(fd);
  const int on = 1;
  std::vector<base::Error> errs;
  // Both come before the bind: address reuse has to be set by then to share a port, and without
  // SO_BROADCAST the kernel refuses a send to 255.255.255.255.
  for (int opt : {SO_REUSEADDR, SO_BROADCAST}) {
    if (::setsockopt(fd, SOL_SOCKET, opt, &on, sizeof on) != 0) {
      errs.push_back(base::Error::FromErrno(errno, "setsockopt"));
    }
  }
  if (!errs.empty()) return base::Fail(joined(errs));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // Takes dotted IPv4 only; a host name or an IPv6 address yields 0 and fails here.
  if (::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) {
    return base::Fail(base::Errorf("bind: invalid address {}", addr));
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "bind"));
  }
  return std::make_unique<PollableFd>(std::move(owned), "udp " + hostPort(addr, port));
}

base::Status broadcastFrom(PollableFd& from, const std::string& bytes, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  // A UDP send takes the whole datagram or fails, so the returned count needs no check.
  if (::sendto(from.fd(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) < 0) {
    return base::Fail(base::Error::FromErrno(
        errno, "write", from.name() + "->255.255.255.255:" + std::to_string(port)));
  }
  return {};
}

base::internal::Attempt readDatagram(PollableFd& fd, char* buffer, size_t size) {
  const ssize_t n = ::recv(fd.fd(), buffer, size, 0);
  // EAGAIN can follow a readiness report, as when the kernel drops a datagram with a bad checksum;
  // the reader then waits again.
  if (n < 0) return {0, errno};
  // Zero is an empty datagram, not the end of a stream.
  return {static_cast<size_t>(n), 0};
}

}  // namespace internal

// The wildcard port before the address's own: when the machine's DHCP client holds the port, the
// error names the socket it holds. The message goes out alone.
DHCPOpener linuxDHCPOpener(LANAddrReader lan_addr, uint16_t server_port, uint16_t client_port) {
  return internal::udpDHCPOpener(
      std::move(lan_addr),
      {.sockets = {{}, {.wildcard = true, .client_port = true}, {.client_port = true}}, .tx = 0},
      server_port, client_port);
}

DHCPOpener LinuxDHCPOpener(const Inventory& inventory) {
  // Looked up afresh at the open and before each send, which is how a changed address is noticed.
  return linuxDHCPOpener([&inventory](const std::string& dev) { return LANAddr(inventory, dev); });
}

DHCPOpener ThisSystemDHCPOpener(const Inventory& inventory) { return LinuxDHCPOpener(inventory); }

}  // namespace pelmor::nic
