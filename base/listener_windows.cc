/*
 * Opens stream listeners on Windows for Unix socket paths and TCP addresses, and does the system's
 * part of accepting and cleaning up. Both openers resolve the address, make a socket, bind it,
 * listen, and hand the socket to a State that the Listener holds. They differ in when the State
 * takes over: straight after bind for a Unix path, after listen for TCP. Sockets travel as int
 * descriptors through AsFd and AsSocket, and failures come from WSAGetLastError, which has to be
 * read before another Winsock call can replace it.
 */
#include <cerrno>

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
  // Until bind succeeds there is no State, so a failure here closes the socket by hand, after the
  // error has been read.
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
  // Comes before ResolveTcp, because Winsock calls, address lookups among them, fail until the
  // library has been started.
  win32::StartWinsock();
  Result<internal::TcpAddress> local = internal::ResolveTcp(address, "listen");
  if (!local) return Fail(local.error());
  std::string op = fmt::format("listen tcp {}", address);
  SOCKET s = win32::NewSocket(local->family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return Fail(win32::ErrorOf(::WSAGetLastError(), op + ": socket"));
  // The argument is evaluated before the call, so WSAGetLastError is read before closesocket can
  // change it. Usable until State owns the socket.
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
  // Asks for the address really bound: with port 0 the system picks one, and the listener's texts
  // then show that port.
  sockaddr_storage bound{};
  int len = sizeof bound;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len);
  std::string text = internal::FormatTcp(reinterpret_cast<const sockaddr*>(&bound));
  Listener l;
  l.state_ = std::make_unique<State>(UniqueFd(win32::AsFd(s)), "tcp " + text, text, std::string());
  return l;
}

namespace internal {

// An accepted socket inherits its listener's inheritability, which NewSocket turned off.
Accepted AcceptOnce(int listener) {
  Accepted accepted;
  int len = sizeof accepted.peer;
  SOCKET s = ::accept(win32::AsSocket(listener), reinterpret_cast<sockaddr*>(&accepted.peer), &len);
  if (s != INVALID_SOCKET) {
    accepted.fd = win32::AsFd(s);
    return accepted;
  }
  int err = ::WSAGetLastError();
  // Winsock codes are not errno values, so they are translated for the caller. A reset here means
  // the peer left before being accepted, which POSIX calls ECONNABORTED.
  if (err == WSAEWOULDBLOCK) {
    accepted.error = EAGAIN;
  } else if (err == WSAEINTR) {
    accepted.error = EINTR;
  } else if (err == WSAECONNRESET || err == WSAECONNABORTED) {
    accepted.error = ECONNABORTED;
  } else {
    accepted.error = win32::ErrnoOf(err);
  }
  return accepted;
}

// The result is dropped, so a file that is already gone is no error.
void RemoveSocketFile(const std::string& path) { ::DeleteFileW(win32::Wide(path).c_str()); }

}  // namespace internal

}  // namespace pelmor::base
