/*
 * Keeps idle upstream connections by "host:port" and opens new ones. Take() and Put() share the
 * idle map under the mutex; Dial() touches neither, so a slow connect holds up nobody else. New
 * sockets belong to the pool's own io_context, and Take() moves one over when the caller runs on
 * another.
 */
#include "reverse-proxy/upstream_pool.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "reverse-proxy/rewrite.h"

namespace pelmor::reverseproxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

constexpr size_t kIdlePerUpstream = 64;

}  // namespace

// System errors get the errno text of base::Error; other categories, such as the resolver's, keep
// their own.
std::string systemText(const ErrorCode& ec) {
  if (ec.category() == boost::system::system_category()) {
    return base::Error::FromErrno(ec.value()).message();
  }
  return ec.message();
}

std::string addressText(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

// Hands out the connection returned last, which has been idle for the shortest time. Without
// `check`, and on the pool's own io_context, it is not tested and may already be closed by the
// upstream.
std::optional<UpstreamPool::Socket> UpstreamPool::Take(const std::string& authority,
                                                       asio::io_context& io, bool check) {
  std::lock_guard lock(mu_);
  auto it = idle_.find(authority);
  while (it != idle_.end() && !it->second.empty()) {
    Socket socket = std::move(it->second.back());
    it->second.pop_back();
    // A connection the upstream closed while idle reads as ready: its end of stream.
    pollfd ready{socket.native_handle(), POLLIN, 0};
    // A timeout of 0 makes this a look, not a wait. Stray bytes or a failed poll also count as
    // unusable, and `continue` closes the socket by destroying it.
    if ((check || &io != &io_) && ::poll(&ready, 1, 0) != 0) continue;
    if (&io == &io_) return socket;
    ErrorCode ec;
    // assign() below must be told whether the descriptor is IPv4 or IPv6.
    tcp::endpoint local = socket.local_endpoint(ec);
    if (ec) continue;
    // From here until assign() succeeds no object owns the descriptor, hence the explicit close on
    // failure.
    int fd = socket.release(ec);
    if (ec) continue;
    Socket moved(io);
    moved.assign(local.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    return moved;
  }
  return std::nullopt;
}

void UpstreamPool::Put(const std::string& authority, Socket socket) {
  std::lock_guard lock(mu_);
  auto& sockets = idle_[authority];
  // The front has been idle longest, so at 64 it makes room for the new one.
  if (sockets.size() >= kIdlePerUpstream) sockets.erase(sockets.begin());
  sockets.push_back(std::move(socket));
}

asio::awaitable<base::Result<UpstreamPool::Socket>> UpstreamPool::Dial(
    const std::string& authority) {
  std::string host;
  // The last colon counts: "[fd00::2]:81" gives "81". With no colon, npos + 1 is 0 and the whole
  // text is taken.
  std::string port_text = authority.substr(authority.rfind(':') + 1);
  if (!splitHost(authority, host)) host = authority;
  ErrorCode ec;
  std::vector<tcp::endpoint> endpoints;
  // An address with a numeric port needs no look-up (and no resolver thread).
  unsigned short port = 0;
  auto [end, parsed] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  asio::ip::address literal = asio::ip::make_address(host, ec);
  // The number must fill the whole text: "80x" stops early and 70000 overflows, so both go to the
  // resolver.
  if (!ec && parsed == std::errc() && end == port_text.data() + port_text.size()) {
    endpoints.emplace_back(literal, port);
  } else {
    tcp::resolver resolver(io_);
    ec = {};
    auto results = co_await resolver.async_resolve(host, port_text,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::Fail(base::Errorf("dial tcp: lookup {}: {}", host, ec.message()));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  std::string last;
  // Tried in order until one connects; if none does, the last failure is the one reported.
  for (const tcp::endpoint& endpoint : endpoints) {
    Socket socket(io_);
    ec = {};
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      // Sends small writes at once. A failure here does not fail the dial.
      socket.set_option(tcp::no_delay(true), ec);
      co_return socket;
    }
    last = fmt::format("dial tcp {}: connect: {}", addressText(endpoint), systemText(ec));
  }
  co_return base::Fail(base::Errorf("{}", last.empty() ? "dial tcp " + authority : last));
}

}  // namespace pelmor::reverseproxy
