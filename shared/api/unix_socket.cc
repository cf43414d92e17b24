#include "shared/api/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/json_stream.h"

namespace pelmor::api {
namespace {

// Go's os.ErrDeadlineExceeded; it wraps the context's deadline error so callers can test it.
base::Error Timeout(std::string_view op, const std::string& path) {
  return base::Error::Wrapping(fmt::format("{} unix {}: i/o timeout", op, path),
                               {base::Error(base::kErrDeadlineExceeded)});
}

base::Result<sockaddr_un> Address(const std::string& path, std::string_view op) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return base::Fail(base::Errorf("{} unix {}: invalid socket path", op, path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

UnixConn::UnixConn(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

UnixConn::UnixConn(UnixConn&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      deadline_(other.deadline_) {}

UnixConn& UnixConn::operator=(UnixConn&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    deadline_ = other.deadline_;
  }
  return *this;
}

UnixConn::~UnixConn() { Close(); }

void UnixConn::Close() { CloseFd(fd_); }

void UnixConn::CloseWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

base::Result<UnixConn> UnixConn::Dial(const base::Context& ctx, const std::string& path) {
  if (base::Status s = ctx.Err(); !s) return base::Fail(s.error());
  base::Result<sockaddr_un> addr = Address(path, "dial");
  if (!addr) return base::Fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "socket"));
  UnixConn conn(fd, path);
  // A Unix connect either completes or fails at once, except against a full backlog, where
  // it would wait; the non-blocking socket reports that as EAGAIN.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "dial unix", path));
  }
  return conn;
}

base::Status UnixConn::WaitReady(const base::Context& ctx, short events, std::string_view op) {
  // Cancellation shuts the socket down, which wakes poll; the registration is gone (and its
  // callback finished) before this returns.
  const int fd = fd_;
  base::CancelRegistration reg = ctx.OnCancel([fd] { ::shutdown(fd, SHUT_RDWR); });
  for (;;) {
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    base::SteadyTime deadline = deadline_;
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    int timeout_ms = -1;
    if (deadline != base::SteadyTime::max()) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        if (ctx.Done()) return base::Fail(ctx.Err().error());
        return base::Fail(Timeout(op, path_));
      }
      timeout_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "poll"));
    }
    if (n == 0) continue;  // the deadline check at the top decides
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    return {};
  }
}

base::Result<std::string> UnixConn::ReadJsonValue(const base::Context& ctx, std::size_t cap) {
  std::string buffer;
  char chunk[4096];
  // Each chunk is scanned once, where the value's end is looked for; the caller decodes the
  // buffer, so a stream that ends early or holds bad JSON is the decoder's error to tell.
  base::JsonValueEnd end;
  for (;;) {
    if (buffer.size() > cap) {
      return base::Fail(
          base::Errorf("read unix {}: more than {} bytes without a whole value", path_, cap));
    }
    if (base::Status s = WaitReady(ctx, POLLIN, "read"); !s) return base::Fail(s.error());
    ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Fail(base::Error::FromErrno(errno, "read unix", path_));
    }
    if (n == 0) {
      // A cancel ends the stream too; tell it apart from the peer's close.
      if (ctx.Done()) return base::Fail(ctx.Err().error());
      return buffer;
    }
    const std::string_view more(chunk, static_cast<std::size_t>(n));
    buffer.append(more);
    base::Result<std::optional<std::size_t>> whole = end.Feed(more);
    if (!whole || *whole) return buffer;
  }
}

base::Status UnixConn::WriteAll(const base::Context& ctx, std::string_view data) {
  while (!data.empty()) {
    if (base::Status s = WaitReady(ctx, POLLOUT, "write"); !s) return s;
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Fail(base::Error::FromErrno(errno, "write unix", path_));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<UnixConn::Peer> UnixConn::PeerCredentials() const {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "getsockopt SO_PEERCRED"));
  }
  return Peer{cred.pid, cred.uid, cred.gid};
}

UnixListener::UnixListener(UnixListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {
  wake_[0] = std::exchange(other.wake_[0], -1);
  wake_[1] = std::exchange(other.wake_[1], -1);
}

UnixListener& UnixListener::operator=(UnixListener&& other) noexcept {
  if (this != &other) {
    this->~UnixListener();
    fd_ = std::exchange(other.fd_, -1);
    wake_[0] = std::exchange(other.wake_[0], -1);
    wake_[1] = std::exchange(other.wake_[1], -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

UnixListener::~UnixListener() {
  // As Go's listener does, the socket file goes with the listener that made it.
  if (fd_ >= 0 && !path_.empty()) ::unlink(path_.c_str());
  CloseFd(fd_);
  CloseFd(wake_[0]);
  CloseFd(wake_[1]);
}

base::Result<UnixListener> UnixListener::Listen(const std::string& path) {
  base::Result<sockaddr_un> addr = Address(path, "listen");
  if (!addr) return base::Fail(addr.error());
  UnixListener l;
  l.path_ = path;
  l.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (l.fd_ < 0) return base::Fail(base::Error::FromErrno(errno, "socket"));
  if (::pipe2(l.wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "pipe"));
  }
  if (::bind(l.fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "bind unix", path));
  }
  if (::listen(l.fd_, 64) != 0) return base::Fail(base::Error::FromErrno(errno, "listen", path));
  return l;
}

void UnixListener::Close() {
  if (wake_[1] >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
  }
}

base::Result<UnixConn> UnixListener::Accept(const base::Context& ctx) {
  base::CancelRegistration reg = ctx.OnCancel([this] { Close(); });
  for (;;) {
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "poll"));
    }
    if (p[1].revents != 0) {
      if (ctx.Done()) return base::Fail(ctx.Err().error());
      return base::Fail(base::Errorf("accept unix {}: use of closed network connection", path_));
    }
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return base::Fail(base::Error::FromErrno(errno, "accept unix", path_));
    }
    return UnixConn(fd, path_);
  }
}

}  // namespace pelmor::api
