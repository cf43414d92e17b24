/*
 * Has the kernel choose a free port by binding a TCP socket on loopback, reads the number back and
 * closes the socket.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "testing/free_port.h"

namespace pelmor::testing {

base::Result<int> FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "socket"));
  // Zeroed, so the port is 0, which asks the kernel to pick one; getsockname then fills in its
  // choice.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, as close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Fail(base::Error::FromErrno(err, "bind", "127.0.0.1:0"));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace pelmor::testing
