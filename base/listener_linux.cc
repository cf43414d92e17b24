/*
 * Opens the listening sockets on Linux and makes the system calls behind Accept and the removal of
 * socket files. Both openers resolve the address, then create, bind and listen, and hand the
 * descriptor to the State that the Listener owns. A failure at any of these steps returns an
 * error, and the descriptor's owner closes it on the way out.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/listener.h"
#include "base/listener_state.h"
#include "base/socket_address.h"

namespace pelmor::base {

Result<Listener> Listener::ListenUnix(std::string_view path) {
  Result<sockaddr_un> addr = internal::UnixAddress(path, "listen");
  if (!addr) return Fail(addr.error());
  std::string name = fmt::format("unix {}", path);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Fail(Error::FromErrno(errno, "listen " + name + ": socket"));
  // No State exists yet, so a failed bind leaves alone a file that was already at the path.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return Fail(Error::FromErrno(errno, "listen " + name + ": bind"));
  }
  Listener l;
  // From here on the file is ours, and goes with the listener, even when listen fails.
  l.state_ = std::make_unique<State>(std::move(fd), name, std::string(path), std::string(path));
  if (::listen(l.fd(), kListenBacklog) != 0) {
    return Fail(Error::FromErrno(errno, "listen " + name + ": listen"));
  }
  return l;
}

Result<Listener> Listener::ListenTcp(std::string_view address) {
  Result<internal::TcpAddress> local = internal::ResolveTcp(address, "listen");
  if (!local) return Fail(local.error());
  std::string op = fmt::format("listen tcp {}", address);
  UniqueFd fd(::socket(local->family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Fail(Error::FromErrno(errno, op + ": socket"));
  // Lets a restarted server bind its port while old connections linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), local->get(), local->length) != 0) {
    return Fail(Error::FromErrno(errno, op + ": bind"));
  }
  if (::listen(fd.get(), kListenBacklog) != 0)
    return Fail(Error::FromErrno(errno, op + ": listen"));
  // Reads back the bound address, since port 0 in the request becomes a real port only at bind.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
  std::string text = internal::FormatTcp(reinterpret_cast<const sockaddr*>(&bound));
  Listener l;
  // The empty last argument tells State that there is no file to remove.
  l.state_ = std::make_unique<State>(std::move(fd), "tcp " + text, text, std::string());
  return l;
}

namespace internal {

Accepted AcceptOnce(int listener) {
  Accepted accepted;
  socklen_t len = sizeof accepted.peer;
  // On Linux an accepted socket does not inherit these flags from the listener, so they are asked
  // for again.
  accepted.fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&accepted.peer), &len,
                          SOCK_CLOEXEC | SOCK_NONBLOCK);
  // Both names for "would block" become EAGAIN, the only one Accept tests for.
  if (accepted.fd < 0) accepted.error = errno == EWOULDBLOCK ? EAGAIN : errno;
  return accepted;
}

void RemoveSocketFile(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace internal

}  // namespace pelmor::base
