/*
 * Builds the client's DHCP messages as raw bytes and reads a server's reply back into a lease. On
 * the way out, message() fills a zeroed 240-byte header, appends options and pads the result. On
 * the way in, parseDHCP() first checks that the datagram belongs to this exchange, then splits its
 * options into a map from which small helpers take the mask and the times. Nothing is kept between
 * calls: the caller's xid and chaddr tie a reply to its message.
 */
#include <algorithm>
#include <map>

#include "agent/nic/dhcp.h"

namespace pelmor::nic {
namespace {

constexpr size_t kCookieAt = 236;
constexpr size_t kOptionsAt = 240;
constexpr size_t kMinMessage = 300;

void putU32(std::string& out, size_t at, uint32_t v) {
  // Highest byte first: 0x01020304 is stored as 1, 2, 3, 4. The four bytes must already exist in
  // out.
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

uint32_t readU32(std::string_view b) {
  uint32_t v = 0;
  // The cast stops bytes of 0x80 and above from sign-extending into v. b must hold at least four
  // bytes.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return v;
}

void option(std::string& out, uint8_t code, std::string_view value) {
  out.push_back(static_cast<char>(code));
  // The length field is one byte, so a value may have at most 255 bytes.
  out.push_back(static_cast<char>(value.size()));
  out.append(value);
}

std::string bytesOf(const IPv4& ip) { return std::string(ip.bytes.begin(), ip.bytes.end()); }

IPv4 ipOf(std::string_view b) {
  IPv4 ip;
  std::copy_n(b.begin(), 4, ip.bytes.begin());
  return ip;
}

// Options from offset 240: pads skipped, a later copy of a code wins, reading stops at the end
// option or at anything that runs past the datagram.
std::map<uint8_t, std::string_view> options(std::string_view d) {
  std::map<uint8_t, std::string_view> out;
  size_t i = kOptionsAt;
  while (i < d.size()) {
    const auto code = static_cast<uint8_t>(d[i]);
    if (code == 0) {
      ++i;
      continue;
    }
    if (code == 255 || i + 1 >= d.size()) break;
    const size_t len = static_cast<uint8_t>(d[i + 1]);
    if (i + 2 + len > d.size()) break;
    // The values are views into d, so the datagram must outlive the map.
    out[code] = d.substr(i + 2, len);
    i += 2 + len;
  }
  return out;
}

int prefixLength(const std::map<uint8_t, std::string_view>& opts) {
  auto mask = opts.find(1);
  if (mask == opts.end() || mask->second.size() != 4) return 24;
  return MaskLength(ipOf(mask->second)).value_or(0);
}

base::Duration seconds(const std::map<uint8_t, std::string_view>& opts, uint8_t code) {
  auto it = opts.find(code);
  if (it == opts.end() || it->second.size() != 4) return {};
  return std::chrono::seconds(readU32(it->second));
}

}  // namespace

std::string message(const DHCPClient& client, uint32_t xid, uint8_t kind,
                    const std::optional<IPv4>& requested, const std::optional<IPv4>& server) {
  std::string out(kOptionsAt, '\0');
  out[0] = 1;  // BOOTREQUEST
  out[1] = 1;  // Ethernet
  out[2] = 6;
  putU32(out, 4, xid);
  out[10] = static_cast<char>(0x80);  // replies are to be broadcast
  std::copy_n(client.chaddr.begin(), std::min<size_t>(client.chaddr.size(), 6), out.begin() + 28);
  std::copy(dhcpCookie.begin(), dhcpCookie.end(), out.begin() + kCookieAt);
  // The type goes first so that its value sits at offset 242, the byte decoy() overwrites.
  option(out, 53, std::string(1, static_cast<char>(kind)));
  option(out, 61, std::string(1, '\1') + client.chaddr);
  if (requested) option(out, 50, bytesOf(*requested));
  if (server) option(out, 54, bytesOf(*server));
  if (!client.hostname.empty()) option(out, 12, client.hostname);
  option(out, 55, std::string{1, 3, 51, 54, 58});
  out.push_back(static_cast<char>(255));
  if (out.size() < kMinMessage) out.resize(kMinMessage, '\0');
  return out;
}

std::string decoy(std::string message) {
  if (message.size() > kOptionsAt + 2) message[kOptionsAt + 2] = static_cast<char>(255);
  return message;
}

std::optional<ParsedDHCP> parseDHCP(std::string_view d, uint32_t xid, std::string_view chaddr) {
  // The size test must come first, because the fixed offsets read after it rely on it.
  if (d.size() < kOptionsAt || d[0] != 2 || readU32(d.substr(4)) != xid) return std::nullopt;
  if (!std::equal(dhcpCookie.begin(), dhcpCookie.end(), d.begin() + kCookieAt,
                  [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); })) {
    return std::nullopt;
  }
  if (28 + chaddr.size() > d.size() || d.substr(28, chaddr.size()) != chaddr) return std::nullopt;
  const auto opts = options(d);
  auto type = opts.find(53);
  if (type == opts.end() || type->second.size() != 1) return std::nullopt;
  ParsedDHCP out;
  out.type = static_cast<uint8_t>(type->second[0]);
  out.lease.addr = IPv4Prefix{ipOf(d.substr(16, 4)), prefixLength(opts)};
  if (auto s = opts.find(54); s != opts.end() && s->second.size() == 4) {
    out.lease.server = ipOf(s->second);
  }
  out.lease.time = seconds(opts, 51);
  // Without a usable option 58, t1 is half the lease: 7 s gives 3.5 s.
  out.lease.t1 =
      opts.contains(58) && opts.at(58).size() == 4 ? seconds(opts, 58) : out.lease.time / 2;
  return out;
}

}  // namespace pelmor::nic
