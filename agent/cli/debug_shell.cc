/*
 * Opens a root console into the VM: it has the agent arm the console, dials the socket path that
 * comes back and copies bytes both ways until the session says to leave. Once the arming has
 * succeeded, a disarmer on the stack sends the disarm on every return, including a failed dial.
 * Two tasks share the connection, one for each direction; both report their end to the session, on
 * which runDebugShell waits before it takes everything down in a fixed order.
 */
#include "agent/cli/debug_shell.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "agent/cli/debug_shell_session.h"
#include "agent/cli/options.h"
#include "agent/cli/raw_mode.h"
#include "agent/cli/state.h"
#include "agent/cli/submit.h"
#include "agent/cli/verbs.h"
#include "base/task_group.h"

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

// The disarm, run once on every way out after the arm.
class disarmer {
 public:
  // Keeps a reference to err, so the stream has to outlive this object.
  disarmer(std::string sock, std::string console, base::Duration budget, std::ostream& err)
      : sock_(std::move(sock)), console_(std::move(console)), budget_(budget), err_(err) {}
  ~disarmer() { disarm(); }
  disarmer(const disarmer&) = delete;
  disarmer& operator=(const disarmer&) = delete;

  void disarm() {
    // The flag is set before the attempt, so a second call does nothing, even after a failure.
    if (std::exchange(done_, true)) return;
    // Starts from a fresh context because the caller's may already be cancelled, and the disarm
    // has to go out all the same; the budget keeps it from hanging the exit.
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

// Copies the console to the output until either side ends.
void relayOutput(const base::Context& ctx, base::Connection& conn, std::ostream& out) {
  std::array<char, 4096> buffer;
  for (;;) {
    base::Result<size_t> n = conn.Read(ctx, buffer);
    // A read error and the end of the stream are treated alike: neither is reported, the relay
    // just ends.
    if (!n || *n == 0) return;
    out.write(buffer.data(), static_cast<std::streamsize>(*n));
    out.flush();
    if (!out) return;
  }
}

}  // namespace

namespace internal {

bool relayChunk(const base::Context& ctx, std::string_view chunk, base::Connection& conn) {
  // With no escape byte the search gives npos and substr yields the whole chunk. With one at index
  // 2, the first two bytes are sent, the rest is dropped and false tells the caller to stop, as it
  // also does after a failed write.
  const size_t escape = chunk.find(kEscapeByte);
  if (!conn.WriteAll(ctx, chunk.substr(0, escape))) return false;
  return escape == std::string_view::npos;
}

}  // namespace internal

base::Result<base::Connection> dialConsole(const base::Context& ctx, const std::string& path,
                                           base::Duration within, base::Duration every) {
  const base::SteadyTime deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    base::Result<base::Connection> conn = base::DialUnix(ctx, path, deadline);
    if (conn) return conn;
    // Looked at only after a failed dial, so there is at least one attempt even when `within` is
    // zero, and the error returned is that of the last one.
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(base::Wrapf(conn.error(), "connect to the armed console at {}", path));
    }
    if (!ctx.WaitFor(every)) return base::Fail(ctx.Err().error());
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
  // On success the detail is not a message but the path of the console's socket.
  const std::string console = armed->detail;
  // Destroyed in the reverse order: the terminal restored, the connection closed, the signals
  // released, then the console disarmed.
  disarmer disarm(sock, console, timings.disarm, err);
  internal::shellSession session;
  base::Result<base::Connection> conn = dialConsole(ctx, console, timings.dial, timings.dial_every);
  if (!conn) {
    err << fmt::format("pelmor debug shell: {}\n", conn.error());
    return 1;
  }
  out << kBanner << std::flush;
  const int input = state().input_fd;
  base::OsCommandRunner os_runner;
  base::CommandRunner& runner = state().runner != nullptr ? *state().runner : os_runner;
  // A failure here is not fatal, and restore() is called below either way, so rawMode has to hand
  // back something callable even then.
  auto [restore, raw] = rawMode(ctx, runner, input);
  if (!raw) {
    err << fmt::format("pelmor debug shell: no raw terminal ({}); line-mode only\n", raw.error());
  }
  // Not derived from ctx: its cancellation reaches WaitToLeave, and the relays are then stopped by
  // the steps after it, in their order.
  auto [relay_ctx, stop_relays] = base::WithCancel(base::Context::Background());
  {
    base::TaskGroup relays;
    relays.Go([&, relay_ctx = relay_ctx] {
      relayOutput(relay_ctx, *conn, out);
      session.Ended();
    });
    relays.Go([&, relay_ctx = relay_ctx] {
      session.RelayInput(relay_ctx, input, *conn);
      session.Ended();
    });
    session.WaitToLeave(ctx);
    // The terminal comes back first, so it is usable even if the rest takes time. Closing the
    // connection, stopping the input and cancelling all precede Wait, which blocks until both
    // relays have returned; they use conn and session by reference and must not outlive them.
    restore();
    conn->Close();
    session.StopInput();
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
  // Drops the word `shell`, so that the options parser sees only what follows it.
  return runDebugShell(ctx, Words(words.begin() + 1, words.end()), out, err);
}

}  // namespace pelmor::cli
