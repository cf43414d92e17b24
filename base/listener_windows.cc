#include "base/listener_state.h"
#include "base/socket_address.h"
#include "base/win32_sockets.h"

namespace pelmor::base {

Result<Listener> Listener::ListenUnix(std::string_view path) {
  Result<sockaddr_un> addr = internal::UnixAddress(path, "listen");
  if (!addr) return Fail(addr.error());
  std::string name = fmt::format("unix {}", path);
  SOCKET s = win32::NewSocket(AF_UNIX, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    return Fail(win32::ErrorOf(::WSAGetLastError(), "listen " + name + ": socket"));
  }
  if (::bind(s, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    Error error = win32::ErrorOf(::WSAGetLastError(), "listen " + name + ": bind");
    ::closesocket(s);
    return Fail(error);
  }
  Listener l;
  // From here on the file is ours, and goes with the listener, even when listen fails.
  l.state_ =
      std::make_unique<State>(UniqueFd(win32::AsFd(s)), name, std::string(path), std::string(path));
  if (::listen(s, kListenBacklog) != 0) {
    return Fail(win32::ErrorOf(::WSAGetLastError(), "listen " + name + ": listen"));
  }
  return l;
}

Result<Listener> Listener::ListenTcp(std::string_view address) {
  win32::StartWinsock();
  Result<internal::TcpAddress> local = internal::ResolveTcp(address, "listen");
  if (!local) return Fail(local.error());
  std::string op = fmt::format("listen tcp {}", address);
  SOCKET s = win32::NewSocket(local->family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return Fail(win32::ErrorOf(::WSAGetLastError(), op + ": socket"));
  auto fail = [s](Error error) {
    ::closesocket(s);
    return Fail(std::move(error));
  };
  // Windows' SO_REUSEADDR would let another socket take the port over; exclusive use keeps it
  // ours, and a port in TIME_WAIT binds again without it there.
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (::bind(s, local->get(), local->length) != 0) {
    return fail(win32::ErrorOf(::WSAGetLastError(), op + ": bind"));
  }
  if (::listen(s, kListenBacklog) != 0) {
    return fail(win32::ErrorOf(::WSAGetLastError(), op + ": listen"));
  }
  sockaddr_storage bound{};
  int len = sizeof bound;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len);
  std::string text = internal::FormatTcp(reinterpret_cast<const sockaddr*>(&bound));
  Listener l;
  l.state_ = std::make_unique<State>(UniqueFd(win32::AsFd(s)), "tcp " + text, text, std::string());
  return l;
}

Result<Connection> Listener::Accept(const Context& ctx) {
  if (!state_) return Fail(Error(kErrClosed));
  internal::PollableFd& p = state_->pollable;
  internal::Operation op(p, "accept");
  if (!op.status()) return Fail(op.status().error());
  for (;;) {
    if (Status err = ctx.Err(); !err) return Fail(err.error());
    sockaddr_storage peer{};
    int len = sizeof peer;
    SOCKET s = ::accept(win32::AsSocket(p.fd()), reinterpret_cast<sockaddr*>(&peer), &len);
    if (s != INVALID_SOCKET) {
      // An accepted socket inherits its listener's inheritability, which NewSocket turned off.
      std::string name = peer.ss_family == AF_UNIX
                             ? "unix " + state_->address
                             : "tcp " + internal::FormatTcp(reinterpret_cast<sockaddr*>(&peer));
      return Connection(UniqueFd(win32::AsFd(s)), std::move(name));
    }
    int err = ::WSAGetLastError();
    // A connection that went away before it was taken: take the next one.
    if (err == WSAEINTR || err == WSAECONNRESET || err == WSAECONNABORTED) continue;
    if (err != WSAEWOULDBLOCK) {
      return Fail(internal::SystemError(win32::ErrnoOf(err), "accept", p.name()));
    }
    if (Status ready = p.WaitReady(ctx, POLLRDNORM, SteadyTime::max(), "accept"); !ready) {
      return Fail(ready.error());
    }
  }
}

namespace internal {

void RemoveSocketFile(const std::string& path) { ::DeleteFileW(win32::Wide(path).c_str()); }

}  // namespace internal

}  // namespace pelmor::base
