/*
 * Opens the UDP sockets the mDNS responder talks through, one per address family, and carries
 * datagrams over them together with the index of the interface they use. Open prepares and binds a
 * socket, and Join then subscribes it to the group one interface at a time. Receive reports the
 * index a query arrived on, which the server checks against its own interfaces and hands to
 * SendGroup, so that the answer leaves where the question came in. OnLink compares a sender with
 * the interface's present addresses, and the server asks it before answering one host alone.
 */
#include "reverse-proxy/mdns_socket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <span>

namespace pelmor::reverseproxy {
namespace {

constexpr std::size_t kMaxDatagram = 9000;

in_addr groupV4() {
  in_addr a{};
  inet_pton(AF_INET, "224.0.0.251", &a);
  return a;
}

in6_addr groupV6() {
  in6_addr a{};
  inet_pton(AF_INET6, "ff02::fb", &a);
  return a;
}

// Sets one int option. `what` only names the option in the error text.
base::Status option(int fd, int level, int name, int value, std::string_view what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
    return base::Fail(base::Wrapf(base::Error::FromErrno(errno), "setsockopt {}", what));
  }
  return {};
}

// The length must match the family, not the size of sockaddr_storage. Whatever is not AF_INET6
// counts as IPv4.
socklen_t lengthOf(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

}  // namespace

// Sets every option before bind, since port sharing and IPV6_V6ONLY have to be in force when the
// address is claimed. The first option that fails ends the call with its name in the error. No
// group is joined yet: that is left to Join.
base::Result<MdnsSocket> MdnsSocket::Open(int family) {
  const char* where = family == AF_INET6 ? "[::]:5353" : "0.0.0.0:5353";
  // Non-blocking, because the server calls Receive in a loop until it returns nothing; a blocking
  // socket would hold up its event loop there.
  base::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd.valid()) {
    return base::Fail(base::Wrapf(base::Error::FromErrno(errno), "listen udp {}: socket", where));
  }
  const int s = fd.get();
  const bool v6 = family == AF_INET6;
  struct Option {
    int level, name, value;
    const char* what;
  };
  // IP_PKTINFO makes the kernel attach the arrival interface and destination that Receive reads.
  // With IP_MULTICAST_LOOP at 0 our own multicasts are not delivered back to this host, and with
  // IP_MULTICAST_ALL at 0 the socket hears only groups it joined itself, not those joined by other
  // sockets.
  const Option v4_options[] = {{IPPROTO_IP, IP_PKTINFO, 1, "IP_PKTINFO"},
                               {IPPROTO_IP, IP_MULTICAST_TTL, 255, "IP_MULTICAST_TTL"},
                               {IPPROTO_IP, IP_TTL, 255, "IP_TTL"},
                               {IPPROTO_IP, IP_MULTICAST_LOOP, 0, "IP_MULTICAST_LOOP"},
                               {IPPROTO_IP, IP_MULTICAST_ALL, 0, "IP_MULTICAST_ALL"}};
  // IPV6_V6ONLY keeps IPv4 traffic out of this socket, so the IPv4 one can hold the same port
  // beside it.
  const Option v6_options[] = {{IPPROTO_IPV6, IPV6_V6ONLY, 1, "IPV6_V6ONLY"},
                               {IPPROTO_IPV6, IPV6_RECVPKTINFO, 1, "IPV6_RECVPKTINFO"},
                               {IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255, "IPV6_MULTICAST_HOPS"},
                               {IPPROTO_IPV6, IPV6_UNICAST_HOPS, 255, "IPV6_UNICAST_HOPS"},
                               {IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 0, "IPV6_MULTICAST_LOOP"}};
  // Both let another socket that also sets them bind port 5353 while this one is open.
  for (const Option& o : {Option{SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR"},
                          Option{SOL_SOCKET, SO_REUSEPORT, 1, "SO_REUSEPORT"}}) {
    if (auto ok = option(s, o.level, o.name, o.value, o.what); !ok) return base::Fail(ok.error());
  }
  for (const Option& o : v6 ? std::span<const Option>(v6_options) : std::span(v4_options)) {
    if (auto ok = option(s, o.level, o.name, o.value, o.what); !ok) return base::Fail(ok.error());
  }
  sockaddr_storage addr{};
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(kMdnsPort);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(kMdnsPort);
  }
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), lengthOf(addr)) != 0) {
    return base::Fail(base::Wrapf(base::Error::FromErrno(errno), "listen udp {}: bind", where));
  }
  return MdnsSocket(std::move(fd), family);
}

// Picks the interface by index rather than by address. Called once for each interface, as
// memberships add up on the one socket.
base::Status MdnsSocket::Join(unsigned ifindex) {
  int rc;
  if (family_ == AF_INET6) {
    ipv6_mreq m{};
    m.ipv6mr_multiaddr = groupV6();
    m.ipv6mr_interface = ifindex;
    rc = ::setsockopt(fd(), IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &m, sizeof m);
  } else {
    ip_mreqn m{};
    m.imr_multiaddr = groupV4();
    m.imr_ifindex = static_cast<int>(ifindex);
    rc = ::setsockopt(fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  }
  // A membership that survived (the same index seen again) is as good as a new one.
  if (rc != 0 && errno != EADDRINUSE) {
    return base::Fail(base::Wrapf(base::Error::FromErrno(errno), "join the mDNS group"));
  }
  return {};
}

// Names the outgoing interface with each datagram, so one socket serves several interfaces without
// a socket-wide setting. IPv6 carries the index in the address's scope id; IPv4 has no such field
// and needs an IP_PKTINFO control message.
base::Status MdnsSocket::SendGroup(std::string_view bytes, unsigned ifindex) {
  sockaddr_storage to{};
  msghdr msg{};
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  if (family_ == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_addr = groupV6();
    a->sin6_port = htons(kMdnsPort);
    a->sin6_scope_id = ifindex;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    a->sin_addr = groupV4();
    a->sin_port = htons(kMdnsPort);
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    // Only the index is filled in; the source address stays zero, which leaves its choice to the
    // kernel.
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<int>(ifindex);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  msg.msg_name = &to;
  msg.msg_namelen = lengthOf(to);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (::sendmsg(fd(), &msg, 0) < 0) {
    return base::Fail(base::Wrapf(base::Error::FromErrno(errno), "send to the mDNS group"));
  }
  return {};
}

// The server passes the address Receive stored, so a link-local IPv6 querier keeps the scope id
// its reply needs.
base::Status MdnsSocket::SendTo(std::string_view bytes, const sockaddr_storage& to) {
  if (::sendto(fd(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               lengthOf(to)) < 0) {
    return base::Fail(base::Wrapf(base::Error::FromErrno(errno), "send to a querier"));
  }
  return {};
}

// Returns nothing when no datagram is waiting and equally on a read error; the caller then stops
// draining and waits for the socket to become readable again.
std::optional<MdnsSocket::Datagram> MdnsSocket::Receive() {
  Datagram d;
  d.bytes.resize(kMaxDatagram);
  iovec iov{d.bytes.data(), d.bytes.size()};
  alignas(cmsghdr) char control[256];
  msghdr msg{};
  msg.msg_name = &d.from;
  msg.msg_namelen = sizeof d.from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // MSG_TRUNC makes recvmsg return the datagram's real length even when it exceeds the buffer,
    // which is how an oversized one is noticed below.
    n = ::recvmsg(fd(), &msg, MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  // A datagram larger than any mDNS message is read as empty, which fails to parse.
  d.bytes.resize(static_cast<std::size_t>(n) > kMaxDatagram ? 0 : static_cast<std::size_t>(n));
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      d.ifindex = static_cast<unsigned>(info.ipi_ifindex);
      d.to_group = IN_MULTICAST(ntohl(info.ipi_addr.s_addr));
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      d.ifindex = info.ipi6_ifindex;
      d.to_group = IN6_IS_ADDR_MULTICAST(&info.ipi6_addr);
    }
  }
  // The server treats a source port other than kMdnsPort as a legacy querier and replies in
  // another form.
  d.port = d.from.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<const sockaddr_in6*>(&d.from)->sin6_port)
               : ntohs(reinterpret_cast<const sockaddr_in*>(&d.from)->sin_port);
  return d;
}

// Gives 0 when no interface has the name; the server stores that as "missing".
unsigned InterfaceIndex(const std::string& name) { return ::if_nametoindex(name.c_str()); }

namespace {

// The address bytes of an IPv4 or IPv6 socket address; empty for another family.
std::span<const unsigned char> bytesOf(const sockaddr* address) {
  if (address == nullptr) return {};
  if (address->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(address);
    return {reinterpret_cast<const unsigned char*>(&a->sin_addr), sizeof a->sin_addr};
  }
  if (address->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
    return {reinterpret_cast<const unsigned char*>(&a->sin6_addr), sizeof a->sin6_addr};
  }
  return {};
}

}  // namespace

// Link-local sources pass without a lookup. Others must share a subnet with an address of the
// interface, and any failed lookup gives false, so no unicast answer is sent.
bool OnLink(const sockaddr_storage& from, unsigned ifindex) {
  const auto* source = reinterpret_cast<const sockaddr*>(&from);
  if (from.ss_family == AF_INET6 &&
      IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr)) {
    return true;
  }
  // 169.254.x.x: the upper 16 bits are 0xa9 (169) and 0xfe (254).
  if (from.ss_family == AF_INET &&
      (ntohl(reinterpret_cast<const sockaddr_in*>(&from)->sin_addr.s_addr) >> 16) == 0xa9fe) {
    return true;
  }
  std::span<const unsigned char> wanted = bytesOf(source);
  if (wanted.empty() || ifindex == 0) return false;
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(ifindex, name) == nullptr) return false;
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return false;
  bool within = false;
  // One matching address is enough, so the walk ends at the first.
  for (const ifaddrs* a = all; a != nullptr && !within; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != from.ss_family) continue;
    if (std::strcmp(a->ifa_name, name) != 0) continue;
    std::span<const unsigned char> own = bytesOf(a->ifa_addr), mask = bytesOf(a->ifa_netmask);
    // An address without a netmask yields an empty span and is skipped, which also keeps the loop
    // below within the mask.
    if (mask.size() != own.size()) continue;
    within = true;
    for (std::size_t i = 0; i < own.size() && within; ++i) {
      within = ((own[i] ^ wanted[i]) & mask[i]) == 0;
    }
  }
  ::freeifaddrs(all);
  return within;
}

}  // namespace pelmor::reverseproxy
