// Connections to the apps, kept for reuse by "host:port". One pool per event-loop thread: its
// connections are registered with that thread's loop. Another loop may take one over (it is then
// registered with that loop instead), so a connection is reused whichever loop needs it next.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace pelmor::reverseproxy {

class UpstreamPool {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  explicit UpstreamPool(boost::asio::io_context& io) : io_(io) {}

  // The newest idle connection, registered with `io` (this pool's loop, or another that takes
  // it over); with `check`, only one that the upstream has not closed meanwhile.
  std::optional<Socket> Take(const std::string& authority, boost::asio::io_context& io, bool check);
  // Keeps `socket` idle for the next request to `authority`; the oldest goes past a limit.
  void Put(const std::string& authority, Socket socket);
  // A new connection to `authority`, the error worded as Go's dialer words it.
  boost::asio::awaitable<base::Result<Socket>> Dial(const std::string& authority);

 private:
  boost::asio::io_context& io_;
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<Socket>> idle_;
};

// "host:port" as Go prints an address: IPv4-mapped addresses as IPv4, IPv6 in brackets.
std::string addressText(const boost::asio::ip::tcp::endpoint& endpoint);
// Go's text of a system error: glibc's with a lower-case first letter.
std::string systemText(const boost::system::error_code& ec);

}  // namespace pelmor::reverseproxy
