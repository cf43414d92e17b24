// A small DHCPv4 client for the flock's service address: three complete exchanges (Discover,
// Request, Reboot), each one message sent up to five times with four seconds of listening after
// each, over a transport that the platform opens per exchange. It keeps no state between calls:
// leases, timers and renewal belong to the caller.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/nic/ipv4.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace pelmor::nic {

inline constexpr base::Sentinel kErrNoAnswer{"no DHCP server answered"};
inline constexpr base::Sentinel kErrNAK{"the DHCP server refused the address (NAK)"};

// What one reply grants.
struct DHCPLease {
  IPv4Prefix addr;             // yiaddr with the subnet mask's length
  std::optional<IPv4> server;  // the server identifier, when the reply carried one
  base::Duration time{};       // the lease time; zero when the reply lacked it
  base::Duration t1{};         // the renewal time; half the lease time when the reply lacked it
  friend bool operator==(const DHCPLease&, const DHCPLease&) = default;
};

// One exchange's transport: the message out, the datagrams that come back.
class dhcpConn {
 public:
  virtual ~dhcpConn() = default;
  virtual base::Status send(const std::string& payload) = 0;
  // The next datagram, or an error once `deadline` passes (kErrDeadlineExceeded) or `ctx` ends
  // (its error).
  virtual base::Result<std::string> recv(const base::Context& ctx, base::SteadyTime deadline) = 0;
  virtual void Close() = 0;
};

// Opens the transport of one exchange on the adapter; the client closes it.
using DHCPOpener = std::function<base::Result<std::unique_ptr<dhcpConn>>(const base::Context&,
                                                                         const std::string&)>;

// How often and how long an exchange asks; tests shorten the wait.
struct DHCPTiming {
  int tries = 5;
  base::Duration wait = std::chrono::seconds(4);
};

struct DHCPClient {
  std::string dev;       // the adapter to speak on
  std::string chaddr;    // the client hardware address, raw bytes (6 in practice)
  std::string hostname;  // the host-name option; at most 255 bytes, may be empty
  DHCPOpener open;       // the platform's transport
  DHCPTiming timing = {};

  base::Result<DHCPLease> Discover(const base::Context& ctx, const IPv4& hint) const;
  base::Result<DHCPLease> Request(const base::Context& ctx, const DHCPLease& offer) const;
  // INIT-REBOOT: keep a known address without naming a server; any server may answer.
  base::Result<DHCPLease> Reboot(const base::Context& ctx, const IPv4& addr) const;
};

// Message types this client sends or reads.
inline constexpr uint8_t dhcpDiscover = 1;
inline constexpr uint8_t dhcpOffer = 2;
inline constexpr uint8_t dhcpRequest = 3;
inline constexpr uint8_t dhcpACK = 5;
inline constexpr uint8_t dhcpNAK = 6;
inline constexpr std::array<uint8_t, 4> dhcpCookie = {99, 130, 83, 99};

// Used inside the folder.
// The request bytes: BOOTREQUEST with the broadcast flag, options 53, 61, 50 and 54 when given,
// 12 when the client has a host name, 55, the end, padded to 300 bytes.
std::string message(const DHCPClient& client, uint32_t xid, uint8_t kind,
                    const std::optional<IPv4>& requested, const std::optional<IPv4>& server);
// The same message with its type byte made 255, which no server takes for a request.
std::string decoy(std::string message);
struct ParsedDHCP {
  uint8_t type = 0;
  DHCPLease lease;
};
// The reply's type and lease when the datagram answers the exchange `xid` for `chaddr`.
std::optional<ParsedDHCP> parseDHCP(std::string_view datagram, uint32_t xid,
                                    std::string_view chaddr);

}  // namespace pelmor::nic
