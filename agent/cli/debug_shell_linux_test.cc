#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ext/stdio_filebuf.h>
#include <mutex>

#include "agent/cli/cli_test_fixture.h"
#include "agent/cli/debug_shell.h"
#include "agent/cli/raw_mode.h"
#include "agent/cli/verbs.h"
#include "base/listener.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "testing/ordinary_user.h"
#include "testing/peer.h"

namespace pelmor::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The guest's end of the armed console: accepts one connection, keeps what it receives, and can
// greet, or close its side.
class ConsoleGuest {
 public:
  // The listener is bound in the initialiser list, before the task starts, so a dial can already
  // connect when the constructor returns, even if Accept has not yet run.
  explicit ConsoleGuest(std::string path, std::string greeting = "")
      : path_(std::move(path)), listener_(*base::Listener::ListenUnix(path_)) {
    tasks_.Go([this, greeting] {
      base::Result<base::Connection> conn = listener_.Accept(ctx_.first);
      if (!conn) return;
      {
        std::lock_guard lock(mu_);
        conn_ = std::move(*conn);
        connected_ = true;
      }
      changed_.notify_all();
      if (!greeting.empty()) (void)conn_.WriteAll(ctx_.first, greeting);
      std::array<char, 1024> buffer;
      for (;;) {
        // Read blocks without the mutex held, so the waiters and Got can look at the state
        // meanwhile; the lock is taken just for the append and dropped at the end of each pass.
        base::Result<size_t> n = conn_.Read(ctx_.first, buffer);
        if (!n || *n == 0) break;
        std::lock_guard lock(mu_);
        got_.append(buffer.data(), *n);
        changed_.notify_all();
      }
      std::lock_guard lock(mu_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  // Cancelling and closing come before Wait, because the task may still sit in Accept, when nobody
  // dialled, or in Read; waiting first could hang the test.
  ~ConsoleGuest() {
    ctx_.second();
    listener_.Close();
    conn_.Close();
    tasks_.Wait();
  }
  const std::string& path() const { return path_; }
  bool WaitConnected() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return connected_; });
  }
  bool WaitEnded() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return ended_; });
  }
  // Looks through all the bytes received so far, so it does not matter how the stream was cut into
  // reads. Gives false after ten seconds.
  bool WaitGot(const std::string& want) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return got_.find(want) != std::string::npos; });
  }
  std::string Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  void CloseSide() { conn_.CloseWrite(); }

 private:
  // Declared before listener_, whose initialiser reads it: members are initialised in the order of
  // declaration.
  std::string path_;
  std::pair<base::Context, base::CancelFunc> ctx_ = base::WithCancel(base::Context::Background());
  base::Listener listener_;
  base::Connection conn_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string got_;
  bool connected_ = false, ended_ = false;
  base::TaskGroup tasks_;
};

// A runner that runs each command and keeps its words.
class RecordingRunner final : public base::CommandRunner {
 public:
  base::RunResult Run(const base::Context& ctx, std::vector<std::string> argv,
                      base::RunOptions options) override {
    {
      // The lock covers the record alone and is gone before the command runs, so Runs does not
      // wait for a child process.
      std::lock_guard lock(mu_);
      runs_.push_back(base::Join(argv, " "));
    }
    return base::Run(ctx, std::move(argv), std::move(options));
  }
  std::vector<std::string> Runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> runs_;
};

// Fixture for one shell at a time: Start launches it, Finish joins it, and both can be used again
// within a test.
class DebugShellTest : public CliTest {
 protected:
  DebugShellTest() {
    // The detail of the arming answer is the path the shell dials; tests that want a failing arm
    // or disarm script the same kind again.
    Door().Script("debug-arm", api::Done("", console_path_));
    Door().Script("debug-disarm", api::Done(""));
    EditState([this](State& s) { s.runner = &runner_; });
  }
  ~DebugShellTest() override {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }

  // The shell's input is a fresh terminal; returns its settings as stty saves them.
  std::string OpenTerminal() {
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    EditState([this](State& s) { s.input_fd = slave_; });
    return Saved();
  }
  // Uses a runner of its own, not runner_, so the test's own stty calls do not show up among the
  // commands the shell is checked for.
  std::string Saved() {
    base::OsCommandRunner os;
    return stty(base::Context::Background(), os, slave_, {"-g"}).value_or("");
  }
  // Polls for up to ten seconds (1000 times 10ms) until line editing and echo are both off. Tests
  // type after this because in canonical mode a read would not get bytes that no newline follows.
  bool WaitRaw() {
    for (int i = 0; i < 1000; ++i) {
      termios t;
      if (::tcgetattr(slave_, &t) == 0 && (t.c_lflag & (ICANON | ECHO)) == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Runs the shell on a task; Finish waits for its exit code.
  void Start(std::vector<std::string> words = {"shell"}, shellTimings timings = {}) {
    // The timings reach the shell just for the exact words {"shell"}; other words go through
    // runDebug, which takes no timings.
    tasks_.Go([this, words, timings] {
      std::ostringstream err;
      if (words.size() == 1 && words[0] == "shell") {
        code_ = runDebugShell(base::Context::Background(), {}, *out_, err, timings);
      } else {
        code_ = runDebug(base::Context::Background(), words, *out_, err);
      }
      // The error text is published when the shell has returned, and replaces that of an earlier
      // run. Err() before Finish may therefore still show the old text.
      std::lock_guard lock(mu_);
      err_ = err.str();
    });
  }
  int Finish() {
    tasks_.Wait();
    return code_;
  }
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }
  // Counts over the fixture's whole life, so a test that runs the shell several times compares
  // against the count taken before each run.
  int Disarms() {
    int n = 0;
    for (const std::string& kind : Door().Kinds()) n += kind == "debug-disarm";
    return n;
  }
  void Type(std::string_view bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  const std::string console_path_ = dir_.Path("run/qmp/debug-console.sock");
  int master_ = -1, slave_ = -1;
  RecordingRunner runner_;
  // Written by the shell's task without a lock: read it after Finish.
  std::ostringstream default_out_;
  std::ostream* out_ = &default_out_;
  std::mutex mu_;
  std::string err_;
  // Starts at -1, which none of the expected exit codes (0, 1 and 2) can be confused with.
  std::atomic<int> code_{-1};
  base::TaskGroup tasks_;
};

TEST_F(DebugShellTest, CtrlBracketMidChunkSendsTheBytesBeforeItAndLeaves) {
  // Creates the folder the console's socket is bound in; the guest could not listen there
  // otherwise.
  dir_.WriteFile("run/qmp/.keep", "");
  const std::string before = OpenTerminal();
  ConsoleGuest guest(console_path_, "login prompt\r\n");
  Start();
  ASSERT_TRUE(guest.WaitConnected());
  ASSERT_TRUE(WaitRaw());
  // The literal is split after \x1d because a hex escape takes in all hex digits that follow it,
  // and d, e and f are hex digits.
  Type(
      "abc\x1d"
      "def");
  EXPECT_EQ(Finish(), 0);
  // Once the guest has seen the end of the stream nothing more can arrive, so the exact comparison
  // below also proves that "def" was dropped.
  EXPECT_TRUE(guest.WaitEnded());
  EXPECT_EQ(guest.Got(), "abc");
  EXPECT_EQ(Saved(), before);  // the terminal is back as it was
  EXPECT_EQ(Disarms(), 1);
  EXPECT_EQ(Err(), "");
  EXPECT_THAT(default_out_.str(), StartsWith("\n!! You are about to enter"));
  EXPECT_THAT(default_out_.str(), HasSubstr("Ctrl-] leaves"));
  // Order matters here: the settings are saved, then raw mode is set, then the saved string itself
  // is handed back to stty.
  EXPECT_THAT(runner_.Runs(),
              ::testing::ElementsAre("stty -g", "stty raw -echo", "stty " + before));
}

TEST_F(DebugShellTest, EachSignalEndsTheShellRestoresTheTerminalAndDisarmsOnce) {
  dir_.WriteFile("run/qmp/.keep", "");
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string before = OpenTerminal();
    const int disarms = Disarms();
    {
      // Each pass has a guest of its own, gone before the next one listens at the same path.
      ConsoleGuest guest(console_path_);
      Start();
      ASSERT_TRUE(guest.WaitConnected());
      ASSERT_TRUE(WaitRaw());
      // When the guest has this byte the relay is running, and it belongs to a session whose
      // constructor installed the handlers. A signal sent earlier could meet the default action
      // and end the test process.
      Type("x");
      ASSERT_TRUE(guest.WaitGot("x"));
      ASSERT_EQ(::kill(::getpid(), signo), 0);
      EXPECT_EQ(Finish(), 0) << strsignal(signo);
    }
    EXPECT_EQ(Saved(), before) << strsignal(signo);
    EXPECT_EQ(Disarms(), disarms + 1) << strsignal(signo);
    ::close(master_);
    ::close(slave_);
    // Keeps the fixture's destructor from closing these numbers a second time.
    master_ = slave_ = -1;
  }
  // Released again: the disposition is the default once more.
  struct sigaction now;
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST_F(DebugShellTest, TheGuestClosingEndsTheShell) {
  dir_.WriteFile("run/qmp/.keep", "");
  const std::string before = OpenTerminal();
  ConsoleGuest guest(console_path_, "bye\r\n");
  Start();
  ASSERT_TRUE(guest.WaitConnected());
  ASSERT_TRUE(WaitRaw());
  guest.CloseSide();
  EXPECT_EQ(Finish(), 0);
  EXPECT_EQ(Saved(), before);
  EXPECT_EQ(Disarms(), 1);
  // EndsWith also shows that leaving writes nothing to the output after the guest's last bytes.
  EXPECT_THAT(default_out_.str(), ::testing::EndsWith("bye\r\n"));
}

TEST_F(DebugShellTest, RedirectedInputRunsNoSttyAndItsEndLeaves) {
  dir_.WriteFile("run/qmp/.keep", "");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  EditState([&](State& s) { s.input_fd = fds[0]; });
  ConsoleGuest guest(console_path_);
  Start();
  ASSERT_TRUE(guest.WaitConnected());
  ASSERT_EQ(::write(fds[1], "hostname\n", 9), 9);
  ASSERT_TRUE(guest.WaitGot("hostname\n"));
  ::close(fds[1]);
  // With the write end closed the relay's read returns 0, which counts as the end of input. The
  // wait for "hostname" above makes sure that the bytes went through first.
  EXPECT_EQ(Finish(), 0);
  ::close(fds[0]);
  EXPECT_THAT(runner_.Runs(), IsEmpty());
  EXPECT_EQ(Err(), "");  // no raw-mode message either
  EXPECT_EQ(Disarms(), 1);
}

TEST_F(DebugShellTest, AClosedOutputPipeEndsTheShellInsteadOfTheProcess) {
  dir_.WriteFile("run/qmp/.keep", "");
  const std::string before = OpenTerminal();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);  // the reader (tee) is gone
  // A buffer size of 1 makes the stream unbuffered, so the broken pipe shows at the write itself
  // and not at some later flush. The filebuf owns fds[1] and closes it.
  __gnu_cxx::stdio_filebuf<char> broken(fds[1], std::ios::out, 1);
  std::ostream out(&broken);
  out_ = &out;
  ConsoleGuest guest(console_path_, "output for nobody\r\n");
  Start();
  ASSERT_TRUE(guest.WaitConnected());
  EXPECT_EQ(Finish(), 0);  // still alive: no SIGPIPE ended the process
  EXPECT_EQ(Saved(), before);
  EXPECT_EQ(Disarms(), 1);
}

TEST_F(DebugShellTest, TheEndOfTheVerbsContextLeavesAsTheOtherWaysDo) {
  dir_.WriteFile("run/qmp/.keep", "");
  const std::string before = OpenTerminal();
  ConsoleGuest guest(console_path_);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::ostringstream out, err;
  int code = -1;
  base::TaskGroup shell;
  // The task gets its own copy of the context and takes the rest by reference; `code` and `err`
  // are read after Wait.
  shell.Go([&, ctx = ctx] { code = runDebugShell(ctx, {}, out, err); });
  ASSERT_TRUE(guest.WaitConnected());
  ASSERT_TRUE(WaitRaw());
  cancel();
  shell.Wait();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Saved(), before);
  EXPECT_EQ(Disarms(), 1);
  EXPECT_EQ(err.str(), "");
}

TEST_F(DebugShellTest, AConsoleThatNeverAcceptsIsTheDialErrorAndStillDisarms) {
  // No guest listens, so tries 50ms apart fail until 300ms have passed. Arming had succeeded,
  // which is why one disarm is still due.
  Start({"shell"}, {.dial = 300ms, .dial_every = 50ms});
  EXPECT_EQ(Finish(), 1);
  EXPECT_THAT(Err(), StartsWith("pelmor debug shell: connect to the armed console at " +
                                console_path_ + ": dial unix " + console_path_));
  EXPECT_EQ(Disarms(), 1);
}

TEST_F(DebugShellTest, AFailedOrSilentDisarmIsLoudAndKeepsTheExitCode) {
  dir_.WriteFile("run/qmp/.keep", "");
  Door().Script("debug-disarm", api::Failed("", "QMP does not answer"));
  {
    ConsoleGuest guest(console_path_);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    EditState([&](State& s) { s.input_fd = fds[0]; });
    Start();
    ASSERT_TRUE(guest.WaitConnected());
    ::close(fds[1]);
    EXPECT_EQ(Finish(), 0);
    ::close(fds[0]);
  }
  EXPECT_EQ(Err(),
            "\npelmor debug shell: FAILED TO DISARM: QMP does not answer\n  the console at " +
                console_path_ + " is still open; relaunching the VM also closes it\n");
  Door().Hold("debug-disarm");
  // The guest is gone, so the dial gives up after 100ms; the held disarm then uses up its own
  // 300ms budget, and both failures end up in Err().
  Start({"shell"}, {.disarm = 300ms, .dial = 100ms, .dial_every = 50ms});
  EXPECT_EQ(Finish(), 1);  // the dial's failure, not the disarm's
  EXPECT_THAT(Err(), HasSubstr("\npelmor debug shell: FAILED TO DISARM: "));
  EXPECT_THAT(Err(), HasSubstr("deadline exceeded"));
}

TEST_F(DebugShellTest, ArmingThatFailsHasNothingToDisarm) {
  Door().Script("debug-arm", api::Failed("", "the VM has no QMP monitor"));
  Start();
  EXPECT_EQ(Finish(), 1);
  EXPECT_EQ(Err(),
            "pelmor debug shell: the VM has no QMP monitor\n"
            "  (is the VM running? `pelmor logs` says. A VM launched by an\n"
            "   older agent has no debug port and must be relaunched to gain one.)\n");
  EXPECT_EQ(Disarms(), 0);
  // Output and errors share one stream here, so the message is looked for in default_out_. Exit
  // code 1 is a failed run, 2 further down a wrong command line.
  EXPECT_EQ(runDebugShell(base::Context::Background(), {"-sock", dir_.Path("none.sock")},
                          default_out_, default_out_),
            1);
  EXPECT_THAT(default_out_.str(), HasSubstr("pelmor debug shell: cannot reach the agent at "));
  std::ostringstream err;
  EXPECT_EQ(runDebugShell(base::Context::Background(), {"now"}, default_out_, err), 2);
  EXPECT_EQ(err.str(), "pelmor debug shell: takes no arguments\n");
}

// The console's socket lies in the QMP folder (0700): an installing user may arm the console but
// the dial is refused, and the client disarms.
TEST_F(DebugShellTest, CliPeerTheInstallingUsersDialIsRefusedThenDisarmed) {
  // The body has two halves: root serves the agent's door and the console, then reruns the test as
  // an ordinary user, who finds the door through this variable and takes the lower half.
  const char* shared = ::getenv("PELMOR_CLI_TEST_SOCK");
  if (::geteuid() == 0) {
    testing::ScriptedDoor door(dir_.Path("door/admin.sock"), "nobody");
    const std::string console = dir_.Path("qmp/debug-console.sock");
    dir_.WriteFile("qmp/.keep", "");
    ConsoleGuest guest(console);
    // Connecting to a socket needs search permission on the folders above it: 0755 lets the other
    // user into the top folder, while 0700 stops them short of the console.
    ASSERT_EQ(::chmod(dir_.Path("qmp").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    door.Script("debug-arm", api::Done("", console));
    door.Script("debug-disarm", api::Done(""));
    ScopedEnv env("PELMOR_CLI_TEST_SOCK", door.path());
    testing::RerunAsOrdinaryUser();
    // Checked on root's side, after the rerun: the refused client sent exactly these two
    // directives, in this order.
    EXPECT_EQ(door.Kinds(), (std::vector<std::string>{"debug-arm", "debug-disarm"}));
    return;
  }
  ASSERT_NE(shared, nullptr);
  std::ostringstream out, err;
  EXPECT_EQ(runDebugShell(base::Context::Background(), {"-sock", shared}, out, err,
                          {.dial = 300ms, .dial_every = 50ms}),
            1);
  EXPECT_THAT(err.str(), HasSubstr("connect: permission denied"));
}

}  // namespace
}  // namespace pelmor::cli
