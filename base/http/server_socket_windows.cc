#include <algorithm>

#include "base/http/server_socket.h"
#include "base/win32_sockets.h"

namespace pelmor::http::internal {

// Overlapped, for the completion port asio drives the socket through.
base::Result<int> OpenListenSocket(int family, int protocol) {
  base::win32::StartWinsock();
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return base::Fail(base::win32::ErrorOf(::WSAGetLastError(), "socket"));
  if (family != AF_UNIX) {
    // Windows' SO_REUSEADDR would let another socket take the port over; exclusive use keeps it
    // ours, and a port in TIME_WAIT binds again without it there.
    BOOL one = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                 sizeof one);
  }
  return base::win32::AsFd(s);
}

void CloseSocket(int socket) { ::closesocket(base::win32::AsSocket(socket)); }

base::Error SocketError(int code, std::string_view op) {
  return base::win32::ErrorOf(static_cast<DWORD>(code), op);
}

// AcceptEx through asio: a listening socket never reads as ready on the completion port, where
// asio waits for readiness with a read of no bytes. The socket asio makes for the connection is
// inheritable; no child holds it all the same, since the process runner hands a child only the
// handles it names, and it is marked so at once for any other starter of processes.
void AcceptEach(Acceptor& acceptor, Protocol protocol, std::function<Executor()> next,
                std::function<void(Socket)> take) {
  Executor strand = next();
  acceptor.async_accept(
      strand, [&acceptor, protocol, next = std::move(next), take = std::move(take)](
                  boost::system::error_code ec, Socket socket) mutable {
        if (ec == boost::asio::error::operation_aborted || !acceptor.is_open()) return;
        if (ec == boost::asio::error::connection_aborted ||
            ec == boost::asio::error::connection_reset) {
          return AcceptEach(acceptor, protocol, std::move(next), std::move(take));
        }
        if (ec) return AcceptSoon(acceptor, protocol, std::move(next), std::move(take));
        SOCKET s = socket.native_handle();
        ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        // Non-blocking for SendNow; asio's own reads and writes are overlapped, which the mode
        // does not touch.
        u_long non_blocking = 1;
        ::ioctlsocket(s, FIONBIO, &non_blocking);
        take(std::move(socket));
        AcceptEach(acceptor, protocol, std::move(next), std::move(take));
      });
}

base::Result<size_t> SendNow(int socket, std::string_view head, std::string_view body) {
  // A buffer's length is 32 bits; what is left over goes as with any short send.
  auto piece = [](std::string_view text) {
    return WSABUF{static_cast<ULONG>(std::min<size_t>(text.size(), 1 << 30)),
                  const_cast<char*>(text.data())};
  };
  WSABUF pieces[2] = {piece(head), piece(body)};
  DWORD sent = 0;
  if (::WSASend(base::win32::AsSocket(socket), pieces, 2, &sent, 0, nullptr, nullptr) == 0) {
    return static_cast<size_t>(sent);
  }
  int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK || err == WSAEINTR) return 0;
  return base::Fail(base::win32::ErrorOf(static_cast<DWORD>(err), "write"));
}

// A shutdown does not end the overlapped reads and writes asio has in flight: they are cancelled,
// whichever thread started them.
void Break(int socket) {
  SOCKET s = base::win32::AsSocket(socket);
  ::shutdown(s, SD_BOTH);
  ::CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

}  // namespace pelmor::http::internal
