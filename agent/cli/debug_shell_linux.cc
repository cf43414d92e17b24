#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <thread>

#include "agent/cli/debug_shell.h"
#include "agent/cli/debug_shell_session.h"
#include "base/unique_fd.h"

namespace pelmor::cli {
namespace {

// Where the signal handler posts; one byte per signal, a queue the main task reads once.
std::atomic<int> signal_post{-1};
// Handlers between reading the descriptor and writing to it: the pipe closes only after the
// last of them, or a late write could land in a descriptor the number was given to again.
std::atomic<int> signals_in_flight{0};

extern "C" void postSignal(int signo) {
  const int saved = errno;
  signals_in_flight.fetch_add(1);
  const int fd = signal_post.load();
  const char byte = static_cast<char>(signo);
  if (fd >= 0) (void)::write(fd, &byte, 1);
  signals_in_flight.fetch_sub(1);
  errno = saved;
}

// While it lives, interrupt, terminate and hang-up end the shell instead of the process, and a
// broken output pipe fails the write instead of ending the process.
class caughtSignals {
 public:
  caughtSignals() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_ = base::UniqueFd(fds[0]);
      write_ = base::UniqueFd(fds[1]);
    }
    signal_post.store(write_.get());
    struct sigaction catcher = {};
    catcher.sa_handler = postSignal;
    sigemptyset(&catcher.sa_mask);
    for (size_t i = 0; i < kCaught.size(); ++i) ::sigaction(kCaught[i], &catcher, &saved_[i]);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &saved_pipe_);
    sigset_t set;
    sigemptyset(&set);
    for (int signo : kCaught) sigaddset(&set, signo);
    ::pthread_sigmask(SIG_UNBLOCK, &set, &saved_mask_);
  }
  ~caughtSignals() {
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    for (size_t i = 0; i < kCaught.size(); ++i) ::sigaction(kCaught[i], &saved_[i], nullptr);
    ::sigaction(SIGPIPE, &saved_pipe_, nullptr);
    signal_post.store(-1);
    while (signals_in_flight.load() != 0) std::this_thread::yield();
  }
  caughtSignals(const caughtSignals&) = delete;
  caughtSignals& operator=(const caughtSignals&) = delete;

  int fd() const { return read_.get(); }

 private:
  static constexpr std::array<int, 3> kCaught = {SIGINT, SIGTERM, SIGHUP};
  base::UniqueFd read_, write_;
  std::array<struct sigaction, 3> saved_{};
  struct sigaction saved_pipe_ = {};
  sigset_t saved_mask_{};
};

// A descriptor that becomes readable once any of the shell's ways out happens.
class leaveEvent {
 public:
  leaveEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  void Post() const {
    const uint64_t one = 1;
    (void)::write(fd_.get(), &one, sizeof one);
  }
  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
};

// Waits for the first way out: the context, a caught signal, the end of either relay.
void waitToLeave(const base::Context& ctx, int signals, const leaveEvent& ended) {
  base::CancelRegistration on_cancel = ctx.OnCancel([&ended] { ended.Post(); });
  if (ctx.Done()) return;
  std::array<pollfd, 2> fds = {pollfd{signals, POLLIN, 0}, pollfd{ended.fd(), POLLIN, 0}};
  while (::poll(fds.data(), signals >= 0 ? 2 : 1, -1) < 0 && errno == EINTR) {
  }
  (void)on_cancel;
}

// Copies `input_fd` to `conn` until the escape byte (the bytes before it are sent), the end of
// input, a failed write, or a byte on `cancel_fd`.
void relayInput(const base::Context& ctx, int input_fd, int cancel_fd, base::Connection& conn) {
  std::array<char, 4096> buffer;
  for (;;) {
    std::array<pollfd, 2> fds = {pollfd{input_fd, POLLIN, 0}, pollfd{cancel_fd, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    ssize_t n = ::read(input_fd, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    if (!internal::relayChunk(ctx, std::string_view(buffer.data(), static_cast<size_t>(n)), conn)) {
      return;
    }
  }
}

}  // namespace

namespace internal {

struct shellSession::state {
  caughtSignals signals;
  leaveEvent ended, cancel_input;
};

shellSession::shellSession() : state_(std::make_unique<state>()) {}
shellSession::~shellSession() = default;

void shellSession::RelayInput(const base::Context& ctx, int input_fd, base::Connection& conn) {
  relayInput(ctx, input_fd, state_->cancel_input.fd(), conn);
}
void shellSession::StopInput() { state_->cancel_input.Post(); }
void shellSession::Ended() { state_->ended.Post(); }
void shellSession::WaitToLeave(const base::Context& ctx) {
  waitToLeave(ctx, state_->signals.fd(), state_->ended);
}

}  // namespace internal

}  // namespace pelmor::cli
