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

// One wake-up descriptor per thread for the context's cancellation: the callback writes it, the
// waiting thread polls it beside the socket, and drains it once the callback can no longer run.
int ThreadWake() {
  thread_local UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return wake.get();
}

void Signal(int event) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(event, &one, sizeof one);
}

void Drain(int event) {
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(event, &count, sizeof count);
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

Status PollableFd::WaitReady(const Context& ctx, short events, SteadyTime deadline,
                             std::string_view op) {
  const int wake = ThreadWake();
  Status result;
  {
    CancelRegistration registration = ctx.OnCancel([wake] { Signal(wake); });
    for (;;) {
      if (ctx.Done()) {
        result = ctx.Err();
        break;
      }
      SteadyTime until = deadline;
      if (auto ctx_deadline = ctx.Deadline(); ctx_deadline && *ctx_deadline < until) {
        until = *ctx_deadline;
      }
      if (until != SteadyTime::max() && std::chrono::steady_clock::now() >= until) {
        // The context's own deadline: its timer may not have ended it yet, but it will.
        result = Fail(until == deadline ? TimeoutError(op, name_) : Error(kErrDeadlineExceeded));
        break;
      }
      pollfd fds[3] = {
          {fd_.get(), events, 0}, {closed_event_->fd.get(), POLLIN, 0}, {wake, POLLIN, 0}};
      int n = ::poll(fds, wake >= 0 ? 3 : 2, PollTimeout(until));
      if (n < 0) {
        if (errno == EINTR) continue;
        result = Fail(SystemError(errno, "poll", name_));
        break;
      }
      if (fds[1].revents != 0) {
        result = Fail(ClosedError(op, name_));
        break;
      }
      if (fds[0].revents != 0) break;
      // A wake of the thread's descriptor means the context ended: the loop's top says so.
    }
  }
  // The callback has finished or will never run: what it wrote can go.
  if (wake >= 0) Drain(wake);
  return result;
}

void PollableFd::Close() {
  std::unique_lock lock(mu_);
  if (!closed_) {
    closed_ = true;
    if (closed_event_->fd.valid()) {
      Signal(closed_event_->fd.get());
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
