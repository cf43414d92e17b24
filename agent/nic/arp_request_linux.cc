/*
 * Asks the LAN for one hardware address over a packet socket bound to a single interface. The
 * request is broadcast once, then incoming ARP messages are read until one answers for the target,
 * the time runs out or the context ends. Every failure gives the same empty string, so callers
 * cannot tell a silent neighbour from a socket that would not open.
 */
#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "agent/nic/arp_request.h"
#include "base/unique_fd.h"

namespace pelmor::nic {

namespace {

// An Ethernet/IPv4 ARP message (RFC 826) after its fixed header.
struct [[gnu::packed]] ArpBody {
  // The 8-byte header and these 20 bytes make the 28 bytes sent and received as they stand, so no
  // padding may come between them.
  arphdr header;
  std::array<uint8_t, 6> sender_mac;
  std::array<uint8_t, 4> sender_ip;
  std::array<uint8_t, 6> target_mac;
  std::array<uint8_t, 4> target_ip;
};

std::optional<std::array<uint8_t, 6>> macBytes(const std::string& hex) {
  if (hex.size() != 12) return std::nullopt;
  std::array<uint8_t, 6> out{};
  // Each pass reads two digits: "0a1b2c3d4e5f" gives 0x0a, then 0x1b.
  for (size_t i = 0; i < 6; ++i) {
    unsigned value = 0;
    if (std::sscanf(hex.c_str() + 2 * i, "%2x", &value) != 1) return std::nullopt;
    out[i] = static_cast<uint8_t>(value);
  }
  return out;
}

}  // namespace

std::string arpRequest(const base::Context& ctx, uint32_t index, const std::string& mac,
                       const IPv4& source, const IPv4& target, base::Duration wait) {
  std::optional<std::array<uint8_t, 6>> own = macBytes(mac);
  if (!own) return {};
  // With SOCK_DGRAM the kernel adds and strips the Ethernet header, so the buffer starts at the
  // ARP header. Opening it takes CAP_NET_RAW.
  base::UniqueFd fd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP)));
  if (!fd.valid()) return {};
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ARP);
  address.sll_ifindex = static_cast<int>(index);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) return {};

  // Zero-initialising leaves target_mac at zero, the address being asked for.
  ArpBody request{};
  request.header.ar_hrd = htons(ARPHRD_ETHER);
  request.header.ar_pro = htons(ETH_P_IP);
  request.header.ar_hln = 6;
  request.header.ar_pln = 4;
  request.header.ar_op = htons(ARPOP_REQUEST);
  request.sender_mac = *own;
  request.sender_ip = source.bytes;
  request.target_ip = target.bytes;
  sockaddr_ll to = address;
  to.sll_halen = 6;
  std::memset(to.sll_addr, 0xff, 6);
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) <
      0) {
    return {};
  }
  // The deadline is fixed once, so unrelated ARP traffic cannot prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!ctx.Done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    // Short slices, so that the end of the context is seen soon.
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 20))) <= 0) continue;
    ArpBody reply{};
    // Longer frames, such as those padded to the Ethernet minimum, are cut to the 28 bytes needed;
    // shorter ones are skipped.
    if (::recv(fd.get(), &reply, sizeof reply, 0) < static_cast<ssize_t>(sizeof reply)) continue;
    if (ntohs(reply.header.ar_op) != ARPOP_REPLY || reply.sender_ip != target.bytes) continue;
    std::string out;
    // Two digits per byte keep leading zeros, so 0x0a becomes "0a".
    for (uint8_t b : reply.sender_mac) out += fmt::format("{:02x}", b);
    return out;
  }
  return {};
}

}  // namespace pelmor::nic
