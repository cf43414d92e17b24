/*
 * Turns text into socket addresses and back. Each result is a copy the caller owns, with the
 * length and family that socket calls need beside it for TCP. ResolveTcp may ask the system's
 * resolver, while ParseIp only reads numeric addresses.
 */
#include "base/socket_address.h"

#include <cstring>
#include <memory>
#include <optional>

namespace pelmor::base::internal {

Result<sockaddr_un> UnixAddress(std::string_view path, std::string_view op) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path is refused as well, since one byte must stay zero to end it; the
  // zeroed addr supplies that byte.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return Fail(Errorf("{} unix {}: invalid socket path", op, path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

Result<TcpAddress> ResolveTcp(std::string_view address, std::string_view op) {
  // The last colon is the one before the port, so "[::1]:80" splits into "[::1]" and "80".
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(Errorf("{} tcp {}: address {}: missing port in address", op, address, address));
  }
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string host_text(host), port(address.substr(colon + 1));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With no host, this flag asks for the wildcard address; without it the resolver would give
  // loopback.
  if (host_text.empty()) hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host_text.empty() ? nullptr : host_text.c_str(), port.c_str(), &hints,
                             &found);
      rc != 0) {
    return Fail(Errorf("{} tcp {}: lookup {}: {}", op, address, host_text, LookupErrorText(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(found, freeaddrinfo);
  TcpAddress out;
  // Only the first result is used. It is copied because hold frees the list on return.
  std::memcpy(&out.storage, found->ai_addr, found->ai_addrlen);
  out.length = found->ai_addrlen;
  out.family = found->ai_family;
  return out;
}

std::optional<TcpAddress> ParseIp(std::string_view ip) {
  std::string text(ip);
  TcpAddress out;
  // Storage starts zeroed, so the port stays 0 and the system picks one on bind.
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
      inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = out.family = AF_INET;
    out.length = sizeof(sockaddr_in);
    return out;
  }
  if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
      inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = out.family = AF_INET6;
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  return std::nullopt;
}

// Any family other than AF_INET6 is read as IPv4.
std::string FormatTcp(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
  inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(v4->sin_port));
}

}  // namespace pelmor::base::internal
