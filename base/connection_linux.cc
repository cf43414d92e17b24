/*
 * Makes the system calls behind a connection on Linux. Reads and writes are single attempts that
 * report a byte count or an errno and never retry, so waiting is left to the caller. The
 * constructor's `socket` flag decides whether later writes use send and whether CloseWrite does
 * anything.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/connection.h"
#include "base/connection_state.h"

namespace pelmor::base {

Connection::State::State(UniqueFd fd, std::string name) : pollable(std::move(fd), std::move(name)) {
  // `fd` has been moved into `pollable` by now, so the descriptor is asked for there; if fstat
  // fails, it counts as a device.
  struct stat st {};
  socket = ::fstat(pollable.fd(), &st) == 0 && S_ISSOCK(st.st_mode);
}

namespace internal {

Attempt ReadOnce(int fd, std::span<char> buffer) {
  ssize_t n = ::read(fd, buffer.data(), buffer.size());
  if (n >= 0) return {static_cast<size_t>(n), 0};
  return {0, errno == EWOULDBLOCK ? EAGAIN : errno};
}

// MSG_NOSIGNAL on a socket, so that a vanished peer is an error and not SIGPIPE.
Attempt WriteOnce(int fd, bool socket, std::string_view data) {
  ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                     : ::write(fd, data.data(), data.size());
  if (n >= 0) return {static_cast<size_t>(n), 0};
  return {0, errno == EWOULDBLOCK ? EAGAIN : errno};
}

}  // namespace internal

Result<Connection::Peer> Connection::PeerCredentials() const {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // fd() is -1 after Close, so this then fails with EBADF.
  if (::getsockopt(fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(Error::FromErrno(errno, "getsockopt SO_PEERCRED"));
  }
  return Peer{cred.pid, cred.uid, cred.gid};
}

void Connection::CloseWrite() {
  if (state_ && state_->socket) ::shutdown(state_->pollable.fd(), SHUT_WR);
}

}  // namespace pelmor::base
