#include "agent/guestfirmware/fd_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pelmor::guestfirmware {

FdStream::FdStream(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  struct stat st {};
  socket_ = ::fstat(fd_, &st) == 0 && S_ISSOCK(st.st_mode);
}

FdStream::~FdStream() {
  Close();
  ::close(fd_);
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

base::Result<size_t> FdStream::Read(std::span<char> buffer) {
  while (true) {
    if (closed_) return base::Fail(base::Wrapf(base::Error(kErrClosed), "read {}", name_));
    // Bytes that are already there (a frame's body behind its header, a reply that came while
    // the caller was busy) cost one call instead of a poll and a read.
    if (socket_) {
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        if (closed_) continue;  // our own shutdown, not the peer's end
        return size_t{0};
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return base::Fail(base::Error::FromErrno(errno, "read", name_));
      }
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int ready = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "read", name_));
    }
    if (closed_ || (fds[1].revents & POLLIN)) continue;
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    return base::Fail(base::Error::FromErrno(errno, "read", name_));
  }
}

base::Status FdStream::Write(std::string_view data) {
  while (!data.empty()) {
    if (closed_) return base::Fail(base::Wrapf(base::Error(kErrClosed), "write {}", name_));
    // MSG_NOSIGNAL where the descriptor is a socket, so a vanished peer is an error, not SIGPIPE.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd out{fd_, POLLOUT, 0};
        ::poll(&out, 1, 1000);
        continue;
      }
      return base::Fail(base::Error::FromErrno(errno, "write", name_));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void FdStream::Close() {
  if (closed_.exchange(true)) return;
  if (wake_[1] >= 0) {
    char byte = 0;
    [[maybe_unused]] ssize_t ignored = ::write(wake_[1], &byte, 1);
  }
  // Shut a socket down so the peer sees the end. The descriptor itself is released only by the
  // destructor, so that a Read racing with Close never touches a number the system reused.
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace pelmor::guestfirmware
