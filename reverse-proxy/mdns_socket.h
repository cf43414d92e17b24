// A UDP socket on the mDNS port that hears the mDNS group on the interfaces it joins, tells on
// which interface each datagram arrived, and sends out of one chosen interface.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace pelmor::reverseproxy {

inline constexpr std::uint16_t kMdnsPort = 5353;

class MdnsSocket {
 public:
  // Bound to the wildcard address of `family` (AF_INET, or AF_INET6 for IPv6 only) on 5353,
  // shared with other responders on the machine (SO_REUSEADDR, SO_REUSEPORT); sends with a TTL
  // (hop limit) of 255 and never hears its own multicast. Non-blocking, close-on-exec.
  static base::Result<MdnsSocket> Open(int family);

  // Joins 224.0.0.251 or FF02::FB on the interface.
  base::Status Join(unsigned ifindex);

  // To the group, out of `ifindex`.
  base::Status SendGroup(std::string_view bytes, unsigned ifindex);
  // To one querier.
  base::Status SendTo(std::string_view bytes, const sockaddr_storage& to);

  struct Datagram {
    std::string bytes;
    unsigned ifindex = 0;
    sockaddr_storage from{};
    std::uint16_t port = 0;  // the sender's
    bool to_group = true;    // sent to the multicast group, not to one of our addresses
  };
  // The next waiting datagram, or nothing when none waits.
  std::optional<Datagram> Receive();

  int fd() const { return fd_.get(); }
  int family() const { return family_; }

 private:
  MdnsSocket(base::UniqueFd fd, int family) : fd_(std::move(fd)), family_(family) {}
  base::UniqueFd fd_;
  int family_ = AF_INET;
};

// The interface's index now, or 0 when it does not exist.
unsigned InterfaceIndex(const std::string& name);

// Whether `from` lies within a prefix of an address that interface `ifindex` holds now: a
// querier on that link. A link-local address (169.254/16, fe80::/10) always is: no router
// forwards one.
bool OnLink(const sockaddr_storage& from, unsigned ifindex);

}  // namespace pelmor::reverseproxy
