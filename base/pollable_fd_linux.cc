#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "base/connection.h"
#include "base/pollable_fd.h"

namespace pelmor::base::internal {
namespace {

void SignalFd(int event) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(event, &one, sizeof one);
}

// Reads away what the peer sent and nobody will read: a socket closed over unread bytes resets
// the connection, and the peer would see "connection reset by peer" in place of the end of the
// stream. Bounded, for a peer that keeps writing.
void DropUnread(int fd) {
  char sink[4096];
  for (int i = 0; i < 256; ++i) {
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return;  // drained, the end, or not a socket (ENOTSOCK)
  }
}

}  // namespace

const short kReadable = POLLIN;
const short kWritable = POLLOUT;

// An eventfd per thread: the callback writes it, the waiting thread polls it beside the socket.
struct ThreadWake {
  UniqueFd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

ThreadWake& thisThreadWake() {
  thread_local ThreadWake wake;
  return wake;
}

void Signal(ThreadWake& wake) { SignalFd(wake.fd.get()); }

void Drain(ThreadWake& wake) {
  if (!wake.fd.valid()) return;
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(wake.fd.get(), &count, sizeof count);
}

struct PollableFd::ClosedEvent {
  UniqueFd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

PollableFd::PollableFd(UniqueFd fd, std::string name)
    : fd_(std::move(fd)), closed_event_(std::make_unique<ClosedEvent>()), name_(std::move(name)) {
  if (fd_.valid()) {
    int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  }
}

PollableFd::Polled PollableFd::PollOnce(short events, ThreadWake& wake, int timeout_ms) {
  pollfd fds[3] = {
      {fd_.get(), events, 0}, {closed_event_->fd.get(), POLLIN, 0}, {wake.fd.get(), POLLIN, 0}};
  int n = ::poll(fds, wake.fd.valid() ? 3 : 2, timeout_ms);
  if (n < 0) return {.error = errno};
  return {.ready = fds[0].revents != 0, .closed = fds[1].revents != 0};
}

void PollableFd::Close() {
  std::unique_lock lock(mu_);
  if (!closed_) {
    closed_ = true;
    if (closed_event_->fd.valid()) {
      SignalFd(closed_event_->fd.get());
    } else {
      // Without the event (the system refused one), a socket's shutdown still wakes its poll.
      ::shutdown(fd_.get(), SHUT_RDWR);
    }
  }
  left_.wait(lock, [this] { return active_ == 0; });
  if (fd_.valid()) DropUnread(fd_.get());
  fd_.Close();
}

PollableFd::~PollableFd() { Close(); }

}  // namespace pelmor::base::internal
