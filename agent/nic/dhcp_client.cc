/*
 * Runs one DHCP exchange: it opens a transport, builds one message under a random transaction id,
 * then sends and listens by turns until a wanted reply, a refusal or the last try. Discover,
 * Request and Reboot differ only in the Exchange they pass. Nothing is kept between calls, so
 * Request works from the lease its caller hands it.
 */
#include "agent/nic/dhcp.h"
#include "base/crypto/random.h"

namespace pelmor::nic {
namespace {

base::Result<uint32_t> transactionID() {
  base::Result<std::string> bytes = crypto::RandomBytes(4);
  if (!bytes) return base::Fail(bytes.error());
  const auto* b = reinterpret_cast<const uint8_t*>(bytes->data());
  // Bytes 01 02 03 04 give 0x01020304 whatever the machine's byte order. Without the casts, a
  // first byte of 128 or more would overflow an int when shifted by 24.
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

struct Exchange {
  uint8_t kind;
  std::optional<IPv4> requested;
  std::optional<IPv4> server;  // named in the message
  uint8_t want;
  // Only replies of this server count: a second server on the LAN must not NAK away the lease
  // that another one offered.
  std::optional<IPv4> only_from;
};

base::Result<DHCPLease> exchange(const DHCPClient& c, const base::Context& ctx,
                                 const Exchange& ex) {
  base::Result<std::unique_ptr<dhcpConn>> opened = c.open(ctx, c.dev);
  if (!opened) return base::Fail(opened.error());
  dhcpConn& conn = **opened;
  // Declared after `opened`, so the transport is closed before its pointer frees it.
  struct Closer {
    dhcpConn& conn;
    ~Closer() { conn.Close(); }
  } closer{conn};
  base::Result<uint32_t> xid = transactionID();
  if (!xid) return base::Fail(xid.error());
  // Built once: the tries share an id, so a late answer to the first message still counts during
  // the second.
  const std::string msg = message(c, *xid, ex.kind, ex.requested, ex.server);
  for (int attempt = 0; attempt < c.timing.tries; ++attempt) {
    if (base::Status sent = conn.send(msg); !sent) {
      return base::Fail(base::Wrapf(sent.error(), "nic: dhcp send on {}", c.dev));
    }
    base::SteadyTime deadline = std::chrono::steady_clock::now() + c.timing.wait;
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    for (;;) {
      base::Result<std::string> got = conn.recv(ctx, deadline);
      if (!got) break;
      std::optional<ParsedDHCP> reply = parseDHCP(*got, *xid, c.chaddr);
      if (!reply) continue;
      // With a server set, a reply that names none is dropped too, even a NAK. Skipping leaves the
      // deadline as it was.
      if (ex.only_from && reply->lease.server != ex.only_from) continue;
      if (reply->type == dhcpNAK) return base::Fail(base::Error(kErrNAK));
      if (reply->type == ex.want) return reply->lease;
    }
    // A wait that merely timed out goes on to the next send.
    if (ctx.Done()) return base::Fail(ctx.Err().error());
  }
  return base::Fail(base::Error(kErrNoAnswer));
}

std::optional<IPv4> given(const IPv4& ip) {
  if (ip.Unspecified()) return std::nullopt;
  return ip;
}

}  // namespace

base::Result<DHCPLease> DHCPClient::Discover(const base::Context& ctx, const IPv4& hint) const {
  return exchange(*this, ctx, {dhcpDiscover, given(hint), std::nullopt, dhcpOffer, std::nullopt});
}

base::Result<DHCPLease> DHCPClient::Request(const base::Context& ctx,
                                            const DHCPLease& offer) const {
  return exchange(*this, ctx, {dhcpRequest, offer.addr.addr, offer.server, dhcpACK, offer.server});
}

base::Result<DHCPLease> DHCPClient::Reboot(const base::Context& ctx, const IPv4& addr) const {
  return exchange(*this, ctx, {dhcpRequest, addr, std::nullopt, dhcpACK, std::nullopt});
}

}  // namespace pelmor::nic
