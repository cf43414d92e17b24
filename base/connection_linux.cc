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
  struct stat st {};
  socket = ::fstat(pollable.fd(), &st) == 0 && S_ISSOCK(st.st_mode);
}

Result<size_t> Connection::Read(const Context& ctx, std::span<char> buffer) {
  if (!state_) return Fail(Error(kErrClosed));
  internal::PollableFd& p = state_->pollable;
  internal::Operation op(p, "read");
  if (!op.status()) return Fail(op.status().error());
  for (;;) {
    if (Status err = ctx.Err(); !err) return Fail(err.error());
    ssize_t n = ::read(p.fd(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(internal::SystemError(errno, "read", p.name()));
    }
    if (Status ready = p.WaitReady(ctx, POLLIN, state_->ReadDeadline(), "read"); !ready) {
      return Fail(ready.error());
    }
  }
}

Status Connection::WriteAll(const Context& ctx, std::string_view data, size_t* written) {
  if (written) *written = 0;
  if (!state_) return Fail(Error(kErrClosed));
  internal::PollableFd& p = state_->pollable;
  internal::Operation op(p, "write");
  if (!op.status()) return op.status();
  while (!data.empty()) {
    if (Status err = ctx.Err(); !err) return err;
    // MSG_NOSIGNAL on a socket, so that a vanished peer is an error and not SIGPIPE.
    ssize_t n = state_->socket ? ::send(p.fd(), data.data(), data.size(), MSG_NOSIGNAL)
                               : ::write(p.fd(), data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      if (written) *written += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(internal::SystemError(errno, "write", p.name()));
    }
    if (Status ready = p.WaitReady(ctx, POLLOUT, state_->WriteDeadline(), "write"); !ready) {
      return ready;
    }
  }
  return {};
}

Result<Connection::Peer> Connection::PeerCredentials() const {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(Error::FromErrno(errno, "getsockopt SO_PEERCRED"));
  }
  return Peer{cred.pid, cred.uid, cred.gid};
}

void Connection::CloseWrite() {
  if (state_ && state_->socket) ::shutdown(state_->pollable.fd(), SHUT_WR);
}

}  // namespace pelmor::base
