// The dialers of base/connection.h.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "base/connection.h"
#include "base/pollable_fd.h"
#include "base/socket_address.h"

namespace pelmor::base {
namespace {

// How often a dial retries a Unix socket whose backlog is full: such a connect does not wait in
// the kernel, it fails at once with EAGAIN.
constexpr auto kFullBacklogRetry = std::chrono::milliseconds(5);

// Connects `fd` to `address`; the connection's name is "NETWORK ADDRESS-TEXT".
Result<Connection> Connect(const Context& ctx, UniqueFd fd, const sockaddr* address,
                           socklen_t length, std::string name, SteadyTime deadline) {
  const std::string op = "dial " + name;
  for (;;) {
    if (Status err = ctx.Err(); !err) return Fail(err.error());
    if (::connect(fd.get(), address, length) == 0) return Connection(std::move(fd), name);
    int err = errno;
    if (err == EINTR) continue;
    // Limited to Unix sockets because EAGAIN from other families does not mean a full backlog;
    // there it falls through and is reported as a failed connect.
    if (err == EAGAIN && address->sa_family == AF_UNIX) {
      // Checked after an attempt, so even a deadline already past gets one try. With 12 ms left,
      // tries fall at about 0, 5, 10 and 15 ms, and the last one reports the timeout.
      if (std::chrono::steady_clock::now() >= deadline) {
        return Fail(internal::TimeoutError("dial", name));
      }
      // A false result means the context ended during the pause, and its error is returned in
      // place of a timeout.
      if (!ctx.WaitFor(kFullBacklogRetry)) return Fail(ctx.Err().error());
      continue;
    }
    if (err != EINPROGRESS) return Fail(Error::FromErrno(err, op + ": connect"));
    break;
  }
  // A connect in progress: writable once it is done either way.
  internal::PollableFd pending(std::move(fd), name);
  if (Status ready = pending.WaitReady(ctx, POLLOUT, deadline, "dial"); !ready) {
    return Fail(ready.error());
  }
  // Writable says only that the connect has finished. A refused one wakes the poll too, and
  // SO_ERROR tells them apart: 0 for success, otherwise the errno value.
  int soerr = 0;
  socklen_t len = sizeof soerr;
  ::getsockopt(pending.fd(), SOL_SOCKET, SO_ERROR, &soerr, &len);
  if (soerr != 0) return Fail(Error::FromErrno(soerr, op + ": connect"));
  // The descriptor was moved into pending above, so it is released from there to the new
  // Connection.
  return Connection(pending.Release(), name);
}

}  // namespace

Result<Connection> DialUnix(const Context& ctx, std::string_view path, SteadyTime deadline) {
  if (Status err = ctx.Err(); !err) return Fail(err.error());
  Result<sockaddr_un> addr = internal::UnixAddress(path, "dial");
  if (!addr) return Fail(addr.error());
  std::string name = fmt::format("unix {}", path);
  // SOCK_NONBLOCK keeps connect from waiting in the kernel, where neither the context nor the
  // deadline could end it; SOCK_CLOEXEC keeps the descriptor out of executed programs.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Fail(Error::FromErrno(errno, "dial " + name + ": socket"));
  return Connect(ctx, std::move(fd), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr),
                 std::move(name), deadline);
}

Result<Connection> DialTcp(const Context& ctx, std::string_view address,
                           std::string_view local_address, SteadyTime deadline) {
  if (Status err = ctx.Err(); !err) return Fail(err.error());
  // Resolved before the socket is made, because the result decides the address family.
  Result<internal::TcpAddress> remote = internal::ResolveTcp(address, "dial");
  if (!remote) return Fail(remote.error());
  std::string name = fmt::format("tcp {}", address);
  UniqueFd fd(::socket(remote->family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Fail(Error::FromErrno(errno, "dial " + name + ": socket"));
  if (!local_address.empty()) {
    if (std::optional<internal::TcpAddress> local = internal::ParseIp(local_address)) {
      // The source address has to be bound before connecting; with no local address given, the
      // kernel picks one during the connect.
      if (::bind(fd.get(), local->get(), local->length) != 0) {
        return Fail(Error::FromErrno(errno, "dial " + name + ": bind"));
      }
    }
  }
  return Connect(ctx, std::move(fd), remote->get(), remote->length, std::move(name), deadline);
}

}  // namespace pelmor::base
