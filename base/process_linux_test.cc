/*
 * Runs real shell commands and small programs through the process runner and compares output, exit
 * information, error kinds and exact message texts with what is expected. Tests that need files
 * work in a temporary folder of their own; children report their pids through files there, so that
 * a test can see which processes outlive a run. Some tests change state of the whole process
 * (PATH, the current folder, signal handling) and put it back before they end. Pure text
 * formatting is tested without starting anything.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "base/runner.h"

namespace pelmor::base {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// googletest builds a new fixture object for each TEST_F, so every test gets a fresh folder and
// files such as "child" or "plain" cannot clash between tests.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the pattern has to be a writable string; after the
    // call it holds the real name of the folder.
    std::string pattern = (std::filesystem::temp_directory_path() / "process_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // The pid a child wrote into `name`, waiting for it to appear.
  std::optional<pid_t> WaitForPid(const std::string& name) const {
    // The shell creates the file when it sets up the redirection and echo fills it afterwards, so
    // the file can be there and still be empty. A failed read therefore means "try again in 5 ms",
    // not an error, until the 10 seconds are over.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
      std::ifstream in(Path(name));
      pid_t pid = 0;
      if (in >> pid && pid > 0) return pid;
    }
    return std::nullopt;
  }

  std::filesystem::path dir_;
};

// Gone, or a zombie that only waits for its new parent to reap it.
bool Dead(pid_t pid) {
  // Signal 0 delivers nothing and only checks that the pid exists. Other failures, such as EPERM,
  // mean the process is still there, so only ESRCH counts as gone.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state follows the command name, which stands in parentheses and may itself hold spaces or
  // ')', so the search is for the last one. In "123 (sleep) Z 1" the ')' is at index 10 and the
  // state at 12. If the process vanished after the kill check, the line is empty and the answer is
  // false; the next poll then sees ESRCH.
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// Polls every 5 ms. The check after the loop means that a limit of 0s, where the loop body does
// not run, still gets one look.
bool DiesWithin(pid_t pid, std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
    if (Dead(pid)) return true;
  }
  return Dead(pid);
}

// The base:: is needed to reach the overload for a status: inside this unnamed namespace the plain
// name finds this function first.
std::string MessageOf(const RunResult& result) { return base::MessageOf(result.status); }

TEST_F(ProcessTest, CombinedOutputKeepsTheOrderOfInterleavedWrites) {
  // The order of 600 lines alternating between two streams survives only if both go into the same
  // pipe; two pipes read separately would lose it.
  RunResult result =
      base::Run(Context::Background(), {"sh", "-c",
                                        "i=0; while [ $i -lt 300 ]; do echo out$i; echo err$i >&2; "
                                        "i=$((i+1)); done"});
  ASSERT_TRUE(result.ok()) << MessageOf(result);
  std::string expected;
  for (int i = 0; i < 300; ++i) expected += fmt::format("out{}\nerr{}\n", i, i);
  EXPECT_EQ(result.output, expected);
  EXPECT_EQ(result.error_output, "");
  EXPECT_EQ(result.exit.code, 0);
}

TEST_F(ProcessTest, SeparateStreams) {
  RunOptions options;
  // With two pipes only the order within each stream is kept, so "two" leaves no trace between
  // "one" and "three".
  options.output = OutputMode::kSeparate;
  RunResult result =
      base::Run(Context::Background(), {"sh", "-c", "echo one; echo two >&2; echo three"}, options);
  ASSERT_TRUE(result.ok()) << MessageOf(result);
  EXPECT_EQ(result.output, "one\nthree\n");
  EXPECT_EQ(result.error_output, "two\n");
}

TEST_F(ProcessTest, ExitTexts) {
  struct Case {
    std::string script;
    std::string text;
    int code;
    int signal;
  };
  // In the kill rows $$ is the shell's own pid, so the shell itself dies by the signal instead of
  // reporting a status such as 143 for a dead child. A death by signal gives code -1 and the
  // signal's number; a normal exit gives its code and signal 0.
  for (const Case& c : std::vector<Case>{
           {"exit 3", "exit status 3", 3, 0},
           {"exit 255", "exit status 255", 255, 0},
           {"kill -TERM $$", "signal: terminated", -1, SIGTERM},
           {"kill -KILL $$", "signal: killed", -1, SIGKILL},
           {"kill -HUP $$", "signal: hangup", -1, SIGHUP},
       }) {
    RunResult result = base::Run(Context::Background(), {"sh", "-c", c.script});
    ASSERT_FALSE(result.ok()) << c.script;
    EXPECT_EQ(MessageOf(result), c.text);
    EXPECT_TRUE(result.status.error().Is(kErrExit)) << c.script;
    // The SIGKILL row has the same text as a cancelled run, so the error kind is what tells the
    // two apart.
    EXPECT_FALSE(result.status.error().Is(kErrCanceled)) << c.script;
    EXPECT_EQ(result.exit.code, c.code) << c.script;
    EXPECT_EQ(result.exit.signal, c.signal) << c.script;
  }
}

TEST(ExitInfoTest, GoTexts) {
  EXPECT_EQ(ExitInfo::Exited(0).String(), "exit status 0");
  EXPECT_EQ(ExitInfo::Exited(1).String(), "exit status 1");
  EXPECT_EQ(ExitInfo::Signaled(SIGSEGV, true).String(), "signal: segmentation fault (core dumped)");
  EXPECT_EQ(ExitInfo::Signaled(SIGABRT).String(), "signal: aborted");
  EXPECT_EQ(ExitInfo::Signaled(SIGINT).String(), "signal: interrupt");
  EXPECT_EQ(ExitInfo::Signaled(SIGSYS).String(), "signal: bad system call");
  // A signal without a name of its own falls back to its number, which is why the word "signal"
  // appears twice.
  EXPECT_EQ(ExitInfo::Signaled(40).String(), "signal: signal 40");
  Error error = ExitStatusError(ExitInfo::Signaled(SIGKILL));
  EXPECT_EQ(error.message(), "signal: killed");
  EXPECT_TRUE(error.Is(kErrExit));
}

TEST_F(ProcessTest, CancelKillsTheChildAndWhatItStarted) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::string child_file = Path("child"), grandchild_file = Path("grandchild");
  std::optional<RunResult> result;
  // The thread is declared after the strings and the result it refers to, so on an early return
  // its destructor joins it before they are destroyed.
  std::jthread runner([&, ctx = ctx] {
    // The word after the script becomes $0, so the two paths arrive as $1 and $2 and need no
    // quoting inside the script. $! is the pid of the background sleep, and wait keeps the shell
    // alive until the cancellation.
    result = base::Run(ctx, {"sh", "-c", "sleep 100 & echo $! > \"$1\"; echo $$ > \"$2\"; wait",
                             "sh", grandchild_file, child_file});
  });
  // Both pids must be known before cancel() is called; otherwise the kill could come before the
  // grandchild exists and the test would prove nothing about it.
  std::optional<pid_t> child = WaitForPid("child");
  std::optional<pid_t> grandchild = WaitForPid("grandchild");
  ASSERT_TRUE(child && grandchild);
  auto started = std::chrono::steady_clock::now();
  cancel();
  // The join also makes it valid to read the result here, since the other thread writes it without
  // a lock.
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_TRUE(result);
  EXPECT_EQ(MessageOf(*result), "signal: killed");
  EXPECT_TRUE(result->status.error().Is(kErrExit));
  // The error matches both kinds: how the process ended and why it was ended. The text stays that
  // of the exit alone.
  EXPECT_TRUE(result->status.error().Is(kErrCanceled));
  EXPECT_EQ(result->exit.signal, SIGKILL);
  EXPECT_TRUE(DiesWithin(*child, 0s));  // reaped by Run
  // The grandchild is not a child of this process, so its new parent reaps it at some later time.
  // Hence the longer limit, and hence Dead() accepts a zombie.
  EXPECT_TRUE(DiesWithin(*grandchild, 10s));
}

TEST_F(ProcessTest, DeadlineEndsALongSleepQuickly) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto started = std::chrono::steady_clock::now();
  RunResult result = base::Run(ctx, {"sleep", "100"});
  // The bound is loose for slow machines but far below the 100 seconds of the sleep, so waiting
  // for the child to end by itself would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(MessageOf(result), "signal: killed");
  EXPECT_TRUE(result.status.error().Is(kErrDeadlineExceeded));
  EXPECT_FALSE(result.status.error().Is(kErrCanceled));
}

TEST_F(ProcessTest, CancelReturnsEvenWhenAProcessOutsideTheGroupHoldsTheOutput) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  std::string escaped_file = Path("escaped");
  auto started = std::chrono::steady_clock::now();
  // setsid moves the sleep into a new session and process group, so a kill sent to the shell's
  // group misses it. It still holds the inherited output open, so the end of the output does not
  // come for 100 seconds and only the deadline can end the run.
  RunResult result = base::Run(
      ctx, {"sh", "-c", "setsid sleep 100 & echo $! > \"$1\"; echo started", "sh", escaped_file});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  std::optional<pid_t> escaped = WaitForPid("escaped");
  // The sleep has outlived the run, so the test has to kill it itself, and needs its pid for that.
  ASSERT_TRUE(escaped);
  ::kill(*escaped, SIGKILL);
  // The shell itself had finished well before the deadline.
  EXPECT_TRUE(result.ok()) << MessageOf(result);
  EXPECT_EQ(result.output, "started\n");
}

TEST_F(ProcessTest, EndedContextStartsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  std::string marker = Path("marker");
  RunResult result = base::Run(ctx, {"touch", marker});
  EXPECT_EQ(MessageOf(result), "context canceled");
  EXPECT_TRUE(result.status.error().Is(kErrCanceled));
  EXPECT_FALSE(result.status.error().Is(kErrExit));
  // -1 stands for "no exit code": there was no process that could have returned one.
  EXPECT_EQ(result.exit.code, -1);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ProcessTest, StartFailures) {
  std::string plain = Path("plain");
  // The file is created without execute permission, which gives "permission denied" when it is
  // run. It also serves below as a working folder that exists but is not a folder.
  std::ofstream(plain) << "not a program\n";
  struct Case {
    std::vector<std::string> argv;
    std::string dir;
    std::string text;
  };
  // Texts as Go's exec.Command(...).CombinedOutput() gives them.
  for (const Case& c : std::vector<Case>{
           {{"no-such-program-pelmor"},
            "",
            "exec: \"no-such-program-pelmor\": executable file not found in $PATH"},
           {{"/nonexistent/program"},
            "",
            "fork/exec /nonexistent/program: no such file or directory"},
           {{plain}, "", "fork/exec " + plain + ": permission denied"},
           {{"/bin/true"}, "/nonexistent", "chdir /nonexistent: no such file or directory"},
           {{"/bin/true"}, plain, "fork/exec /bin/true: not a directory"},
           {{}, "", "exec: no command"},
           {{""}, "", "exec: no command"},
       }) {
    RunOptions options;
    options.dir = c.dir;
    RunResult result = base::Run(Context::Background(), c.argv, options);
    EXPECT_EQ(MessageOf(result), c.text);
    // error() is asked for only when there is one, so an unexpected success is reported by the
    // check above and the loop goes on to the next case.
    if (!result.ok()) {
      EXPECT_FALSE(result.status.error().Is(kErrExit)) << c.text;
    }
    EXPECT_EQ(result.exit.code, -1);
  }
  RunResult missing = base::Run(Context::Background(), {"no-such-program-pelmor"});
  // A bare name missing from PATH and a missing path are different kinds of error: the first is
  // kErrNotFound, the second a file that does not exist.
  EXPECT_TRUE(missing.status.error().Is(kErrNotFound));
  EXPECT_TRUE(base::Run(Context::Background(), {"/nonexistent/x"}).status.error().IsNotExist());
}

// Sets $PATH for one test and puts it back.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  // Empty when PATH was not set at all, which is not the same as set to ""; the destructor then
  // removes the variable.
  std::optional<std::string> old_;
};

TEST_F(ProcessTest, LookPathFollowsGo) {
  std::string bin = Path("bin");
  std::filesystem::create_directory(bin);
  std::string tool = bin + "/pelmor-tool";
  // The temporary stream closes the file at the end of the statement. That matters because Linux
  // refuses to execute a file that is still open for writing (ETXTBSY).
  std::ofstream(tool) << "#!/bin/sh\necho tool \"$@\"\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  std::ofstream(bin + "/not-executable") << "x";
  std::filesystem::create_directory(bin + "/folder");
  {
    // The missing folder is passed over, and the slash at the end of the second entry must not be
    // doubled in the path found.
    ScopedPath path("/nonexistent:" + bin + "/");
    EXPECT_EQ(LookPath("pelmor-tool").value(), tool);
    EXPECT_EQ(base::Run(Context::Background(), {"pelmor-tool", "a", "b"}).output, "tool a b\n");
    EXPECT_EQ(LookPath("not-executable").error().message(),
              "exec: \"not-executable\": executable file not found in $PATH");
    EXPECT_FALSE(LookPath("folder"));
  }
  {
    ScopedPath path("/nonexistent:");  // the empty entry is "."
    std::filesystem::path cwd = std::filesystem::current_path();
    // The current folder belongs to the whole process, so it is changed for the lookup alone and
    // restored before ASSERT_FALSE can leave the test.
    std::filesystem::current_path(bin);
    auto found = LookPath("pelmor-tool");
    std::filesystem::current_path(cwd);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(),
              "exec: \"pelmor-tool\": cannot run executable found relative to current directory");
    EXPECT_TRUE(found.error().Is(kErrDot));
  }
  {
    // An empty PATH has no entries at all, unlike the empty entry after a colon above, so the
    // result is "not found" and not kErrDot.
    ScopedPath path("");
    EXPECT_TRUE(LookPath("sh").error().Is(kErrNotFound));
  }
  // A name with a slash is checked as it stands.
  EXPECT_EQ(LookPath(tool).value(), tool);
  // For a name with a slash there is one candidate, so the error gives the reason, where the same
  // file looked up through PATH was merely "not found".
  EXPECT_EQ(LookPath(bin + "/not-executable").error().message(),
            "exec: \"" + bin + "/not-executable\": permission denied");
  // The tab is escaped in the quoted name but stands as it is in the stat text.
  EXPECT_EQ(LookPath("./no\tsuch").error().message(),
            "exec: \"./no\\tsuch\": stat ./no\tsuch: no such file or directory");
}

TEST_F(ProcessTest, StandardInputIsDelivered) {
  std::string input;
  // The shift binds tighter than the comparison, so the input grows to at least 1048576 bytes.
  // That is more than a pipe holds by default: cat would block on its output, and the writer on
  // cat, unless input and output are served at the same time.
  for (int i = 0; input.size() < 1 << 20; ++i) input += fmt::format("line {}\n", i);
  RunOptions options;
  options.input = input;
  RunResult result = base::Run(Context::Background(), {"cat"}, options);
  ASSERT_TRUE(result.ok()) << MessageOf(result);
  EXPECT_EQ(result.output, input);

  // A child that never reads its input neither blocks nor breaks the run.
  result = base::Run(Context::Background(), {"true"}, options);
  EXPECT_TRUE(result.ok()) << MessageOf(result);

  // Without input the child reads an empty /dev/null.
  result = base::Run(Context::Background(), {"wc", "-c"});
  EXPECT_EQ(result.output, "0\n");
}

TEST_F(ProcessTest, OutputCapKeepsTheFirstBytesAndReadsOn) {
  RunOptions options;
  // The child writes 5000000 bytes against a cap of 1000. If reading stopped at the cap, head
  // would block or die of SIGPIPE, and the run would not end ok.
  options.output_cap = 1000;
  RunResult result =
      base::Run(Context::Background(), {"head", "-c", "5000000", "/dev/zero"}, options);
  ASSERT_TRUE(result.ok()) << MessageOf(result);
  EXPECT_EQ(result.output, std::string(1000, '\0'));
  EXPECT_TRUE(result.truncated);

  // Output of exactly the cap's size is complete, so it does not count as truncated.
  result = base::Run(Context::Background(), {"head", "-c", "1000", "/dev/zero"}, options);
  EXPECT_EQ(result.output.size(), 1000u);
  EXPECT_FALSE(result.truncated);

  options.output = OutputMode::kSeparate;
  // The cap holds for each stream by itself: "abcdef\n" is cut to "abc", while "xy\n" fits
  // exactly. One cut stream is enough to set truncated.
  options.output_cap = 3;
  result = base::Run(Context::Background(), {"sh", "-c", "echo abcdef; echo xy >&2"}, options);
  EXPECT_EQ(result.output, "abc");
  EXPECT_EQ(result.error_output, "xy\n");
  EXPECT_TRUE(result.truncated);
}

TEST_F(ProcessTest, Environment) {
  ::setenv("PELMOR_TEST_INHERITED", "yes", 1);
  RunOptions options;
  options.env = {{"PELMOR_TEST_EXTRA", "one"}, {"PELMOR_TEST_EXTRA", "two"}};
  RunResult result =
      base::Run(Context::Background(),
                {"sh", "-c", "echo $PELMOR_TEST_INHERITED $PELMOR_TEST_EXTRA"}, options);
  EXPECT_EQ(result.output, "yes two\n");

  options.env = {{"PELMOR_TEST_INHERITED", "overridden"}};
  result = base::Run(Context::Background(), {"sh", "-c", "echo $PELMOR_TEST_INHERITED"}, options);
  EXPECT_EQ(result.output, "overridden\n");
  ::unsetenv("PELMOR_TEST_INHERITED");

  options.env_mode = EnvMode::kReplace;
  // Of two entries with the same name the last wins and keeps its own place: B=2 is dropped, so
  // A=1 comes before B=3.
  options.env = {{"B", "2"}, {"A", "1"}, {"B", "3"}};
  result = base::Run(Context::Background(), {"/usr/bin/env"}, options);
  EXPECT_EQ(result.output, "A=1\nB=3\n");

  // The explicit length keeps the NUL in the string. Environment entries end at a NUL, so the
  // child could only have seen "x"; the run is refused instead.
  options.env = {{"A", std::string("x\0y", 3)}};
  result = base::Run(Context::Background(), {"/usr/bin/env"}, options);
  EXPECT_EQ(MessageOf(result), "exec: environment variable contains NUL");
}

TEST_F(ProcessTest, WorkingFolder) {
  RunOptions options;
  options.dir = dir_.string();
  RunResult result =
      base::Run(Context::Background(), {"sh", "-c", "/bin/pwd -P; echo $PWD"}, options);
  ASSERT_TRUE(result.ok()) << MessageOf(result);
  // pwd -P prints the path with symbolic links resolved, while $PWD keeps the caller's spelling.
  // The two differ when the temporary folder is reached through a link.
  std::string real = std::filesystem::canonical(dir_).string();
  EXPECT_EQ(result.output, real + "\n" + dir_.string() + "\n");
}

TEST_F(ProcessTest, ChildGetsOnlyTheStandardDescriptorsAndDefaultSignals) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Blocked and ignored signals are inherited through fork and exec, so without a reset in the
  // child both kill commands below would do nothing and the scripts would go on to "exit 0".
  pthread_sigmask(SIG_BLOCK, &term, &old_mask);
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &old_action);

  // $1 is the descriptor's number in this process; the shell looks for the same number among its
  // own descriptors.
  RunResult fds = base::Run(Context::Background(),
                            {"sh", "-c", "test -e /proc/$$/fd/$1 && echo open || echo closed", "sh",
                             std::to_string(leaked)});
  RunResult term_result = base::Run(Context::Background(), {"sh", "-c", "kill -TERM $$; exit 0"});
  RunResult int_result = base::Run(Context::Background(), {"sh", "-c", "kill -INT $$; exit 0"});

  // Everything is restored once the three runs are over and before the results are checked.
  sigaction(SIGINT, &old_action, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(leaked);
  EXPECT_EQ(fds.output, "closed\n");
  EXPECT_EQ(MessageOf(term_result), "signal: terminated");
  EXPECT_EQ(MessageOf(int_result), "signal: interrupt");
}

TEST(CommandErrorTest, Texts) {
  Error exit = ExitStatusError(ExitInfo::Exited(1));
  struct Case {
    std::vector<std::string> argv;
    std::string output;
    std::string text;
  };
  // White space is trimmed at both ends of the output but kept inside, as between "line one" and
  // "line two". If nothing remains, the colon before it goes too.
  for (const Case& c : std::vector<Case>{
           {{"ip", "link", "set", "br0", "up"},
            "  RTNETLINK answers: File exists\n\n",
            "ip link set br0 up: exit status 1: RTNETLINK answers: File exists"},
           {{"ip", "link"}, "", "ip link: exit status 1"},
           {{"ip", "link"}, " \n\t\r\n", "ip link: exit status 1"},
           {{"ip", "link"}, "line one\nline two\n", "ip link: exit status 1: line one\nline two"},
           // Go's "%s %s" with no arguments leaves the space.
           {{"sync"}, "", "sync : exit status 1"},
       }) {
    Error error = CommandError(c.argv, exit, c.output);
    EXPECT_EQ(error.message(), c.text);
    EXPECT_TRUE(error.Is(kErrExit));
    // The original error stays reachable inside the new one, so callers can still ask for its kind
    // after the text has been extended.
    EXPECT_TRUE(error.Is(exit));
  }
}

TEST(CommandErrorTest, ErrorWithOutputKeepsABlankOutputWhenAsked) {
  Error exit = ExitStatusError(ExitInfo::Exited(1));
  EXPECT_EQ(ErrorWithOutput("storage.free", exit, " out \n").message(),
            "storage.free: exit status 1: out");
  EXPECT_EQ(ErrorWithOutput("storage.free", exit, "\n").message(), "storage.free: exit status 1");
  // With kKeep the output is still trimmed, but the colon and space stay even though nothing
  // follows them.
  Error kept = ErrorWithOutput("storage.free", exit, "\n", BlankOutput::kKeep);
  EXPECT_EQ(kept.message(), "storage.free: exit status 1: ");
  EXPECT_TRUE(kept.Is(kErrExit));
}

TEST_F(ProcessTest, RunChecked) {
  auto output = RunChecked(Context::Background(), {"sh", "-c", "echo fine"});
  EXPECT_EQ(output.value(), "fine\n");

  output = RunChecked(Context::Background(), {"sh", "-c", "echo out; echo broken >&2; exit 2"});
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message(),
            "sh -c echo out; echo broken >&2; exit 2: exit status 2: out\n"
            "broken");
  EXPECT_TRUE(output.error().Is(kErrExit));

  RunOptions separate;
  separate.output = OutputMode::kSeparate;
  output = RunChecked(Context::Background(), {"sh", "-c", "echo out; echo broken >&2; exit 2"},
                      separate);
  // With separate streams the message quotes the error output alone; "out" does not appear in it.
  EXPECT_EQ(output.error().message(),
            "sh -c echo out; echo broken >&2; exit 2: exit status 2: broken");

  // A command that could not be started gets the same prefix of its arguments as one that failed.
  output = RunChecked(Context::Background(), {"no-such-program-pelmor", "x"});
  EXPECT_EQ(output.error().message(),
            "no-such-program-pelmor x: exec: \"no-such-program-pelmor\": executable file not "
            "found in $PATH");

  OsCommandRunner runner;
  // The call goes through the interface, as callers that are handed a CommandRunner make it.
  CommandRunner& as_interface = runner;
  EXPECT_EQ(as_interface.RunChecked(Context::Background(), {"echo", "via", "runner"}).value(),
            "via runner\n");
}

}  // namespace
}  // namespace pelmor::base
