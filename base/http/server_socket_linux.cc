/*
 * Makes the server's Linux socket calls directly, each failure becoming an error built from errno.
 * Accepting is a cycle: AcceptEach waits for the listener to be readable, drains its queue into
 * `take` and arms itself again, or goes through AcceptSoon when accept4 fails. The wait refers to
 * the acceptor without owning it, so the acceptor must outlive it.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "base/http/server_socket.h"

namespace pelmor::http::internal {

base::Result<int> OpenListenSocket(int family, int protocol) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, protocol);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "socket"));
  if (family != AF_UNIX) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  return fd;
}

void CloseSocket(int socket) { ::close(socket); }

base::Error SocketError(int code, std::string_view op) { return base::Error::FromErrno(code, op); }

// accept4, so that every connection's descriptor is close-on-exec from the start (a child
// started meanwhile must not hold it); all that wait are taken at once.
void AcceptEach(Acceptor& acceptor, Protocol protocol, std::function<Executor()> next,
                std::function<void(Socket)> take) {
  acceptor.async_wait(
      Acceptor::wait_read, [&acceptor, protocol, next = std::move(next),
                            take = std::move(take)](boost::system::error_code ec) mutable {
        if (ec == boost::asio::error::operation_aborted || !acceptor.is_open()) return;
        while (true) {
          int fd =
              ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (fd < 0) {
            // An interrupted call or a client that left while queued says nothing about the next
            // connection.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // Out of descriptors: try again shortly.
            return AcceptSoon(acceptor, protocol, std::move(next), std::move(take));
          }
          Socket socket(next());
          socket.assign(protocol, fd, ec);
          // The socket did not take the descriptor over, so it is still ours to close.
          if (ec) {
            ::close(fd);
            continue;
          }
          take(std::move(socket));
        }
        // A wait fires once, so it is armed anew after each drain.
        AcceptEach(acceptor, protocol, std::move(next), std::move(take));
      });
}

base::Result<size_t> SendNow(int socket, std::string_view head, std::string_view body) {
  iovec pieces[2] = {{const_cast<char*>(head.data()), head.size()},
                     {const_cast<char*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = 2;
  // MSG_NOSIGNAL: a vanished client is an error, not SIGPIPE.
  ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  // May be short: 700 sent of a 100-byte head and a 1000-byte body leaves the last 400 of the body
  // to the caller.
  if (n >= 0) return static_cast<size_t>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return base::Fail(base::Error::FromErrno(errno, "write"));
}

// The descriptor stays open; its owner still has to close it.
void Break(int socket) { ::shutdown(socket, SHUT_RDWR); }

}  // namespace pelmor::http::internal
