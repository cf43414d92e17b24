#include <algorithm>
#include <cerrno>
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

namespace internal {
namespace {

Attempt Failed() {
  int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return {0, EAGAIN};
  if (err == WSAEINTR) return {0, EINTR};
  return {0, win32::ErrnoOf(err)};
}

}  // namespace

Attempt ReadOnce(int fd, std::span<char> buffer) {
  int n = ::recv(win32::AsSocket(fd), buffer.data(), Chunk(buffer.size()), 0);
  return n >= 0 ? Attempt{static_cast<size_t>(n), 0} : Failed();
}

Attempt WriteOnce(int fd, bool, std::string_view data) {
  int n = ::send(win32::AsSocket(fd), data.data(), Chunk(data.size()), 0);
  return n >= 0 ? Attempt{static_cast<size_t>(n), 0} : Failed();
}

}  // namespace internal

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
