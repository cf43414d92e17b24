#include <algorithm>
#include <climits>

#include "base/connection.h"
#include "base/connection_state.h"
#include "base/win32_sockets.h"

namespace pelmor::base {
namespace {

// Winsock moves at most INT_MAX bytes a call.
int Chunk(size_t size) { return static_cast<int>(std::min<size_t>(size, INT_MAX)); }

}  // namespace

// Only sockets carry a connection on Windows.
Connection::State::State(UniqueFd fd, std::string name) : pollable(std::move(fd), std::move(name)) {
  socket = true;
}

Result<size_t> Connection::Read(const Context& ctx, std::span<char> buffer) {
  if (!state_) return Fail(Error(kErrClosed));
  internal::PollableFd& p = state_->pollable;
  internal::Operation op(p, "read");
  if (!op.status()) return Fail(op.status().error());
  for (;;) {
    if (Status err = ctx.Err(); !err) return Fail(err.error());
    int n = ::recv(win32::AsSocket(p.fd()), buffer.data(), Chunk(buffer.size()), 0);
    if (n >= 0) return static_cast<size_t>(n);
    int err = ::WSAGetLastError();
    if (err == WSAEINTR) continue;
    if (err != WSAEWOULDBLOCK)
      return Fail(internal::SystemError(win32::ErrnoOf(err), "read", p.name()));
    if (Status ready = p.WaitReady(ctx, POLLRDNORM, state_->ReadDeadline(), "read"); !ready) {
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
    int n = ::send(win32::AsSocket(p.fd()), data.data(), Chunk(data.size()), 0);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      if (written) *written += static_cast<size_t>(n);
      continue;
    }
    int err = ::WSAGetLastError();
    if (err == WSAEINTR) continue;
    if (err != WSAEWOULDBLOCK) {
      return Fail(internal::SystemError(win32::ErrnoOf(err), "write", p.name()));
    }
    if (Status ready = p.WaitReady(ctx, POLLWRNORM, state_->WriteDeadline(), "write"); !ready) {
      return ready;
    }
  }
  return {};
}

// A Unix socket's peer process, as Windows records it; Windows has no user and group ids of this
// kind, so those stay 0.
Result<Connection::Peer> Connection::PeerCredentials() const {
  ULONG pid = 0;
  DWORD length = 0;
  if (::WSAIoctl(win32::AsSocket(fd()), SIO_AF_UNIX_GETPEERPID, nullptr, 0, &pid, sizeof pid,
                 &length, nullptr, nullptr) != 0) {
    return Fail(win32::ErrorOf(::WSAGetLastError(), "getsockopt SO_PEERCRED"));
  }
  return Peer{static_cast<int32_t>(pid), 0, 0};
}

void Connection::CloseWrite() {
  if (state_ && state_->pollable.fd() >= 0)
    ::shutdown(win32::AsSocket(state_->pollable.fd()), SD_SEND);
}

}  // namespace pelmor::base
