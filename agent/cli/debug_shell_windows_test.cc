// The debug shell's Windows session: standard input relayed up to Ctrl-] and stopped while it
// blocks, and the wait for the first way out. The console socket itself is AF_UNIX, which Wine
// lacks: a loopback TCP connection carries the bytes here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <array>
#include <chrono>
#include <sstream>
#include <thread>

#include "agent/cli/debug_shell.h"
#include "agent/cli/debug_shell_session.h"
#include "agent/cli/verbs.h"
#include "base/listener.h"
#include "base/task_group.h"
#include "base/win32.h"

namespace pelmor::cli {
namespace {

using namespace std::chrono_literals;

// A connected pair over loopback: `ours` for the relay, `theirs` for the console's side.
struct connectedPair {
  base::Connection ours, theirs;
};

connectedPair connect() {
  base::Result<base::Listener> listener = base::Listener::ListenTcp("127.0.0.1:0");
  EXPECT_TRUE(listener) << listener.error().message();
  base::Result<base::Connection> ours =
      base::DialTcp(base::Context::Background(), listener->Address());
  EXPECT_TRUE(ours) << ours.error().message();
  base::Result<base::Connection> theirs = listener->Accept(base::Context::Background());
  EXPECT_TRUE(theirs) << theirs.error().message();
  return {std::move(*ours), std::move(*theirs)};
}

// Everything `conn` receives until its peer closes.
std::string drain(base::Connection& conn) {
  std::string got;
  std::array<char, 256> buffer;
  for (;;) {
    base::Result<size_t> n = conn.Read(base::Context::Background(), buffer);
    if (!n || *n == 0) return got;
    got.append(buffer.data(), *n);
  }
}

// A pipe whose read end is a descriptor, as a redirected standard input is.
struct inputPipe {
  int fd = -1;
  base::win32::UniqueHandle write_end;
  inputPipe() {
    HANDLE read = nullptr, write = nullptr;
    EXPECT_TRUE(::CreatePipe(&read, &write, nullptr, 0));
    write_end.reset(write);
    fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(read), _O_RDONLY | _O_BINARY);
  }
  ~inputPipe() { ::_close(fd); }
  void Write(std::string_view bytes) {
    DWORD n = 0;
    EXPECT_TRUE(
        ::WriteFile(write_end.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
  }
};

TEST(WindowsDebugShell, TheInputGoesUpToCtrlBracketOrItsEnd) {
  struct Case {
    std::string name;
    std::string typed;
    bool closed;  // the input ends after the bytes
    std::string sent;
  };
  for (const Case& c :
       {Case{"Ctrl-] mid-chunk", std::string("ls -l\r") + kEscapeByte + "exit\r", false, "ls -l\r"},
        Case{"the end of input", "uname\r", true, "uname\r"}}) {
    SCOPED_TRACE(c.name);
    connectedPair pair = connect();
    inputPipe input;
    input.Write(c.typed);
    if (c.closed) input.write_end.reset();
    internal::shellSession session;
    session.RelayInput(base::Context::Background(), input.fd, pair.ours);
    pair.ours.Close();
    EXPECT_EQ(drain(pair.theirs), c.sent);
  }
}

TEST(WindowsDebugShell, LeavingStopsARelayBlockedOnIdleInput) {
  connectedPair pair = connect();
  inputPipe input;
  internal::shellSession session;
  base::TaskGroup relay;
  relay.Go([&] {
    session.RelayInput(base::Context::Background(), input.fd, pair.ours);
    session.Ended();
  });
  std::this_thread::sleep_for(100ms);
  const auto started = std::chrono::steady_clock::now();
  session.StopInput();
  relay.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  session.WaitToLeave(base::Context::Background());  // the relay's end is a way out
}

TEST(WindowsDebugShell, TheEndOfTheContextIsAWayOut) {
  internal::shellSession session;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::TaskGroup waiter;
  std::atomic<bool> left{false};
  waiter.Go([&, ctx = ctx] {
    session.WaitToLeave(ctx);
    left.store(true);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(left.load());
  cancel();
  waiter.Wait();
  EXPECT_TRUE(left.load());
}

TEST(WindowsDebugShell, TheVerbTakesOnlyShellAndArmsBeforeAnythingElse) {
  std::ostringstream out, err;
  EXPECT_EQ(runDebug(base::Context::Background(), {}, out, err), 2);
  EXPECT_EQ(err.str(), "usage: pelmor debug shell\n");
  err.str("");
  EXPECT_EQ(runDebug(base::Context::Background(), {"shell", "now"}, out, err), 2);
  EXPECT_EQ(err.str(), "pelmor debug shell: takes no arguments\n");
  err.str("");
  // No agent answers on this socket: nothing was armed, so nothing is disarmed either.
  EXPECT_EQ(runDebug(base::Context::Background(),
                     {"shell", "-sock", "C:\\no\\such\\folder\\admin.sock"}, out, err),
            1);
  EXPECT_TRUE(err.str().starts_with("pelmor debug shell: ")) << err.str();
  EXPECT_EQ(err.str().find("DISARM"), std::string::npos) << err.str();
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace pelmor::cli
