// Socket addresses of the two kinds our connections speak: Unix paths and "host:port".
#pragma once

#ifdef _WIN32
#include "base/win32_sockets.h"
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#endif

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmor::base::internal {

// `path` as a Unix socket address; "OP unix PATH: invalid socket path" when it does not fit.
Result<sockaddr_un> UnixAddress(std::string_view path, std::string_view op);

struct TcpAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Resolves "host:port" or "[host]:port" (an empty host: every address, for a listener); fails
// as "OP tcp ADDRESS: ...".
Result<TcpAddress> ResolveTcp(std::string_view address, std::string_view op);
// An IP address without a port (for binding a dialer's end); nothing when `ip` is not one.
std::optional<TcpAddress> ParseIp(std::string_view ip);
// The resolver's text for getaddrinfo's error `rc` (the system's half).
std::string LookupErrorText(int rc);
// "ip:port", with brackets around an IPv6 address.
std::string FormatTcp(const sockaddr* address);

}  // namespace pelmor::base::internal
