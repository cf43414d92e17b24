// The dialers of base/connection.h on Winsock.
#include <chrono>

#include "base/connection.h"
#include "base/pollable_fd.h"
#include "base/socket_address.h"
#include "base/win32_sockets.h"

namespace pelmor::base {
namespace {

// WSAPoll reports no refused connect before Windows 10 2004 (it waits on, as if the connect were
// still going): the pending connect is also asked for its error at this rhythm.
constexpr auto kConnectCheck = std::chrono::milliseconds(50);

// The error a finished connect left on `socket`, or 0.
int ConnectError(SOCKET socket) {
  int soerr = 0;
  int len = sizeof soerr;
  ::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len);
  return soerr;
}

// Connects `socket` (which it takes) to `address`; the connection's name is "NETWORK ADDRESS".
Result<Connection> Connect(const Context& ctx, SOCKET socket, const sockaddr* address, int length,
                           std::string name, SteadyTime deadline) {
  const std::string op = "dial " + name;
  internal::PollableFd pending(UniqueFd(win32::AsFd(socket)), name);
  if (::connect(socket, address, length) != 0) {
    int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return Fail(win32::ErrorOf(err, op + ": connect"));
    for (;;) {
      SteadyTime check = std::min(deadline, std::chrono::steady_clock::now() + kConnectCheck);
      Status ready = pending.WaitReady(ctx, POLLWRNORM, check, "dial");
      if (int soerr = ConnectError(socket); soerr != 0) {
        return Fail(win32::ErrorOf(static_cast<DWORD>(soerr), op + ": connect"));
      }
      if (ready) break;
      // The check's own rhythm, not the dial's deadline: look again.
      if (check != deadline && ready.error().Is(kErrTimeout)) continue;
      return Fail(ready.error());
    }
  }
  return Connection(pending.Release(), name);
}

}  // namespace

Result<Connection> DialUnix(const Context& ctx, std::string_view path, SteadyTime deadline) {
  if (Status err = ctx.Err(); !err) return Fail(err.error());
  Result<sockaddr_un> addr = internal::UnixAddress(path, "dial");
  if (!addr) return Fail(addr.error());
  std::string name = fmt::format("unix {}", path);
  SOCKET s = win32::NewSocket(AF_UNIX, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    return Fail(win32::ErrorOf(::WSAGetLastError(), "dial " + name + ": socket"));
  }
  return Connect(ctx, s, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr), std::move(name),
                 deadline);
}

Result<Connection> DialTcp(const Context& ctx, std::string_view address,
                           std::string_view local_address, SteadyTime deadline) {
  if (Status err = ctx.Err(); !err) return Fail(err.error());
  win32::StartWinsock();
  Result<internal::TcpAddress> remote = internal::ResolveTcp(address, "dial");
  if (!remote) return Fail(remote.error());
  std::string name = fmt::format("tcp {}", address);
  SOCKET s = win32::NewSocket(remote->family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    return Fail(win32::ErrorOf(::WSAGetLastError(), "dial " + name + ": socket"));
  }
  if (!local_address.empty()) {
    if (std::optional<internal::TcpAddress> local = internal::ParseIp(local_address)) {
      if (::bind(s, local->get(), local->length) != 0) {
        Error error = win32::ErrorOf(::WSAGetLastError(), "dial " + name + ": bind");
        ::closesocket(s);
        return Fail(error);
      }
    }
  }
  return Connect(ctx, s, remote->get(), remote->length, std::move(name), deadline);
}

}  // namespace pelmor::base
