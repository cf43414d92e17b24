#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>

#include "agent/cli/debug_shell.h"
#include "agent/cli/options.h"
#include "agent/cli/raw_mode.h"
#include "agent/cli/state.h"
#include "agent/cli/submit.h"
#include "agent/cli/verbs.h"
#include "base/task_group.h"
#include "base/unique_fd.h"

namespace pelmor::cli {
namespace {

constexpr char kBanner[] =
    "\n"
    "!! You are about to enter the operating system of the VM your apps run in, as root.\n"
    "!! This is not a supported way to operate this machine; nothing in it is meant to be\n"
    "!! changed.\n"
    "!!\n"
    "!! Anything you edit in the VM's own file system is temporary: its operating system moves\n"
    "!! by whole-image swap, and `pelmor rescue` rebuilds it, so a change is erased at the next\n"
    "!! update, silently and without warning.\n"
    "!!\n"
    "!! Units, mounts and the network there are managed by the agent, which will fight you for\n"
    "!! them and win.\n"
    "!!\n"
    "!! You can break the machine from here in ways `pelmor alerts` will not explain.\n"
    "\n"
    "Press Enter for a prompt (the shell's own prompt is already in the console log, not on the\n"
    "wire). Ctrl-] leaves, which also closes the console again.\n"
    "\n\n";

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

// The disarm, run once on every way out after the arm.
class disarmer {
 public:
  disarmer(std::string sock, std::string console, base::Duration budget, std::ostream& err)
      : sock_(std::move(sock)), console_(std::move(console)), budget_(budget), err_(err) {}
  ~disarmer() { disarm(); }
  disarmer(const disarmer&) = delete;
  disarmer& operator=(const disarmer&) = delete;

  void disarm() {
    if (std::exchange(done_, true)) return;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), budget_);
    base::Result<api::DirectiveOutcome> outcome = submit(ctx, sock_, "debug-disarm");
    cancel();
    std::string why;
    if (!outcome) {
      why = outcome.error().message();
    } else if (outcome->state != api::kStateDone) {
      why = outcome->detail;
    } else {
      return;
    }
    err_ << fmt::format(
                "\npelmor debug shell: FAILED TO DISARM: {}\n  the console at {} is still open; "
                "relaunching the VM also closes it\n",
                why, console_)
         << std::flush;
  }

 private:
  const std::string sock_, console_;
  const base::Duration budget_;
  std::ostream& err_;
  bool done_ = false;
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

// Copies the console to the output until either side ends.
void relayOutput(const base::Context& ctx, base::Connection& conn, std::ostream& out) {
  std::array<char, 4096> buffer;
  for (;;) {
    base::Result<size_t> n = conn.Read(ctx, buffer);
    if (!n || *n == 0) return;
    out.write(buffer.data(), static_cast<std::streamsize>(*n));
    out.flush();
    if (!out) return;
  }
}

// Waits for the first way out: the context, a caught signal, the end of either relay.
void waitToLeave(const base::Context& ctx, int signals, const leaveEvent& ended) {
  base::CancelRegistration on_cancel = ctx.OnCancel([&ended] { ended.Post(); });
  if (ctx.Done()) return;
  std::array<pollfd, 2> fds = {pollfd{signals, POLLIN, 0}, pollfd{ended.fd(), POLLIN, 0}};
  while (::poll(fds.data(), signals >= 0 ? 2 : 1, -1) < 0 && errno == EINTR) {
  }
  (void)on_cancel;
}

}  // namespace

base::Result<base::Connection> dialConsole(const base::Context& ctx, const std::string& path,
                                           base::Duration within, base::Duration every) {
  const base::SteadyTime deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    base::Result<base::Connection> conn = base::DialUnix(ctx, path, deadline);
    if (conn) return conn;
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(base::Wrapf(conn.error(), "connect to the armed console at {}", path));
    }
    if (!ctx.WaitFor(every)) return base::Fail(ctx.Err().error());
  }
}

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
    std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    const size_t escape = chunk.find(kEscapeByte);
    if (!conn.WriteAll(ctx, chunk.substr(0, escape))) return;
    if (escape != std::string_view::npos) return;
  }
}

int runDebugShell(const base::Context& ctx, const std::vector<std::string>& words,
                  std::ostream& out, std::ostream& err, const shellTimings& timings) {
  std::string sock;
  Options options("pelmor debug shell", err);
  options.Sock(&sock);
  if (!options.Parse(words)) return 2;
  if (!options.Args().empty()) {
    err << "pelmor debug shell: takes no arguments\n";
    return 2;
  }
  base::Result<api::DirectiveOutcome> armed = submit(ctx, sock, "debug-arm");
  if (!armed) {
    err << fmt::format("pelmor debug shell: {}\n", armed.error());
    return 1;
  }
  if (armed->state != api::kStateDone) {
    err << fmt::format("pelmor debug shell: {}\n", armed->detail)
        << "  (is the VM running? `pelmor logs` says. A VM launched by an\n"
           "   older agent has no debug port and must be relaunched to gain one.)\n";
    return 1;
  }
  const std::string console = armed->detail;
  // Destroyed in the reverse order: the terminal restored, the connection closed, the signals
  // released, then the console disarmed.
  disarmer disarm(sock, console, timings.disarm, err);
  caughtSignals signals;
  base::Result<base::Connection> conn = dialConsole(ctx, console, timings.dial, timings.dial_every);
  if (!conn) {
    err << fmt::format("pelmor debug shell: {}\n", conn.error());
    return 1;
  }
  out << kBanner << std::flush;
  const int input = state().input_fd;
  base::OsCommandRunner os_runner;
  base::CommandRunner& runner = state().runner != nullptr ? *state().runner : os_runner;
  auto [restore, raw] = rawMode(ctx, runner, input);
  if (!raw) {
    err << fmt::format("pelmor debug shell: no raw terminal ({}); line-mode only\n", raw.error());
  }
  leaveEvent ended, cancel_input;
  auto [relay_ctx, stop_relays] = base::WithCancel(base::Context::Background());
  {
    base::TaskGroup relays;
    relays.Go([&, relay_ctx = relay_ctx] {
      relayOutput(relay_ctx, *conn, out);
      ended.Post();
    });
    relays.Go([&, relay_ctx = relay_ctx] {
      relayInput(relay_ctx, input, cancel_input.fd(), *conn);
      ended.Post();
    });
    waitToLeave(ctx, signals.fd(), ended);
    restore();
    conn->Close();
    cancel_input.Post();
    stop_relays();
    relays.Wait();
  }
  return 0;
}

int runDebug(const base::Context& ctx, const Words& words, std::ostream& out, std::ostream& err) {
  if (words.empty() || words[0] != "shell") {
    err << "usage: pelmor debug shell\n";
    return 2;
  }
  return runDebugShell(ctx, Words(words.begin() + 1, words.end()), out, err);
}

}  // namespace pelmor::cli
