/*
 * Starts a helper executable through base::Run and compares the RunResult (status, exit code,
 * captured output) with exact expectations. The helper's first argument picks what it does, and
 * RunOptions sets the input, output mode, environment and folder. Contexts with a deadline or a
 * cancel drive the stopping cases. The last test calls LookPath directly and starts no process.
 * Error texts are compared whole, so changing a message's wording breaks these tests.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/win32.h"
#include "testing/helper_program.h"
#include "testing/temp_dir.h"

namespace pelmor::base {
namespace {

using namespace std::chrono_literals;

// The helper child built beside the test binary (testdata/process_helper_windows.cc).
std::string Helper() { return testing::BesideTestBinary("pelmor_process_helper.exe"); }

TEST(ProcessWindowsTest, ArgumentsReachTheChildAsTheyWere) {
  // Each value strains the quoting differently: an empty one must not vanish, a space must not
  // split, and a backslash at the end of a quoted value must not escape the closing quote.
  std::vector<std::string> args = {"plain",           "",
                                   "two words",       "a\"quote",
                                   "back\\slash\\",   "C:\\Program Files\\x\\",
                                   "say \"hi\" \\\"", "grüße ✓"};
  std::vector<std::string> argv = {Helper(), "echo"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult result = base::Run(Context::Background(), argv);
  ASSERT_TRUE(result.ok()) << result.status.error().message();
  std::string want;
  // One line per argument, so the empty one shows as a blank line and a split one as two.
  for (const std::string& arg : args) want += arg + "\n";
  EXPECT_EQ(result.output, want);
}

TEST(ProcessWindowsTest, AWholeCommandLineIsPassedAsGiven) {
  // The child splits it by CommandLineToArgvW's rules: the quotes given are its own.
  RunOptions options;
  // The word "helper" takes the program name's place and is not echoed. The space in the last path
  // stands outside quotes, so that path arrives as two arguments.
  options.windows_command_line = "helper echo \"two words\" _?=C:\\Program Files\\x";
  RunResult result = base::Run(Context::Background(), {Helper()}, options);
  ASSERT_TRUE(result.ok()) << result.status.error().message();
  EXPECT_EQ(result.output, "two words\n_?=C:\\Program\nFiles\\x\n");
}

TEST(ProcessWindowsTest, ExitCodesReadAsGo) {
  RunResult result = base::Run(Context::Background(), {Helper(), "exit", "3"});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status.error().message(), "exit status 3");
  EXPECT_TRUE(result.status.error().Is(kErrExit));
  EXPECT_EQ(result.exit.code, 3);
  EXPECT_TRUE(base::Run(Context::Background(), {Helper(), "exit", "0"}).ok());
}

TEST(ProcessWindowsTest, OutputCombinedOrSeparateAndInputFed) {
  RunOptions separate;
  // With separate streams, stderr text must land in error_output and leave output empty; the
  // default options used further down merge it into output.
  separate.output = OutputMode::kSeparate;
  RunResult err = base::Run(Context::Background(), {Helper(), "stderr", "oops"}, separate);
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(err.output, "");
  EXPECT_EQ(err.error_output, "oops");
  EXPECT_EQ(base::Run(Context::Background(), {Helper(), "stderr", "both"}).output, "both");

  RunOptions input;
  // 200003 bytes, more than a pipe normally buffers, so input and output have to be moved together
  // in pieces; the closing "end" shows that the tail arrives too.
  input.input = std::string(200000, 'i') + "end";
  RunResult cat = base::Run(Context::Background(), {Helper(), "cat"}, input);
  ASSERT_TRUE(cat.ok());
  EXPECT_EQ(cat.output, input.input);

  RunOptions capped;
  capped.output_cap = 10;
  RunResult cut = base::Run(Context::Background(), {Helper(), "cat"}, [&] {
    RunOptions o = capped;
    o.input = std::string(100, 'c');
    return o;
  }());
  // Of the 100 bytes fed in, 10 are kept, and truncated tells the caller that output is
  // incomplete.
  EXPECT_EQ(cut.output, std::string(10, 'c'));
  EXPECT_TRUE(cut.truncated);
}

TEST(ProcessWindowsTest, EnvironmentIsAddedOrReplaced) {
  RunOptions added;
  added.env = {{"PELMOR_PROBE", "one"}, {"pelmor_probe", "two"}};
  RunResult got = base::Run(Context::Background(), {Helper(), "env", "PELMOR_PROBE"}, added);
  ASSERT_TRUE(got.ok());
  // Windows reads names without regard to case: the later one wins.
  EXPECT_EQ(got.output, "two");

  RunOptions replaced;
  replaced.env_mode = EnvMode::kReplace;
  replaced.env = {{"ONLY", "this"}};
  // In replace mode the parent's PATH is not inherited, so the helper fails to find it.
  EXPECT_FALSE(base::Run(Context::Background(), {Helper(), "env", "PATH"}, replaced).ok());
  RunResult only = base::Run(Context::Background(), {Helper(), "env", "ONLY"}, replaced);
  EXPECT_TRUE(only.ok()) << only.status.error().message();
  EXPECT_EQ(only.output, "this");
}

TEST(ProcessWindowsTest, TheEndOfTheContextKillsTheWholeTree) {
  // Long enough for a child to start on a loaded machine under Wine.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
  auto start = std::chrono::steady_clock::now();
  // The child exits at once; its own child holds the output open for a minute.
  RunResult result = base::Run(ctx, {Helper(), "spawn", "60000"});
  // The bound lies between the 3 s deadline and the 60 s sleep: passing it shows that the wait
  // ended early, with slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(result.output, "started\n");
  // The direct child had already exited with 0, so ending its leftover child at the deadline does
  // not turn the result into a failure.
  ASSERT_TRUE(result.ok()) << result.status.error().message();

  auto [ctx2, cancel2] = WithTimeout(Context::Background(), 3s);
  start = std::chrono::steady_clock::now();
  RunResult killed = base::Run(ctx2, {Helper(), "sleep", "60000"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_FALSE(killed.ok());
  // The text gives the killed child's exit status, while Is still finds the deadline as the cause.
  EXPECT_EQ(killed.status.error().message(), "exit status 1");
  EXPECT_TRUE(killed.status.error().Is(kErrDeadlineExceeded));
}

TEST(ProcessWindowsTest, StartFailuresReadAsGo) {
  RunResult missing = base::Run(Context::Background(), {"pelmor-no-such-program"});
  ASSERT_FALSE(missing.ok());
  // The message keeps Go's Unix spelling, $PATH, on Windows too.
  EXPECT_EQ(missing.status.error().message(),
            "exec: \"pelmor-no-such-program\": executable file not found in $PATH");
  EXPECT_TRUE(missing.status.error().Is(kErrNotFound));

  RunOptions bad_dir;
  testing::TempDir temp;
  bad_dir.dir = temp.Path("none");
  RunResult dir = base::Run(Context::Background(), {Helper(), "exit", "0"}, bad_dir);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.status.error().message(), "chdir " + bad_dir.dir + ": no such file or directory");

  auto [done, cancel] = WithCancel(Context::Background());
  // Cancelled before Run is called, so the result must be the cancellation even though the helper
  // would have exited with 0.
  cancel();
  EXPECT_TRUE(base::Run(done, {Helper(), "exit", "0"}).status.error().Is(kErrCanceled));
}

TEST(ProcessWindowsTest, LookPathAddsPathextAndRefusesTheCurrentFolder) {
  testing::TempDir temp;
  // Two bytes are enough, because the file is looked up here and not run.
  temp.WriteFile("tool.exe", "MZ");
  temp.WriteFile("tool.txt", "x");
  Result<std::string> with_ext = LookPath(temp.Path("tool"));
  ASSERT_TRUE(with_ext) << with_ext.error().message();
  EXPECT_EQ(*with_ext, temp.Path("tool") + ".exe");
  // Now the same tool.exe lies in the current folder, where a bare name must give kErrDot.
  // Declared after temp, this object is destroyed first, which matters because Windows does not
  // remove a folder that is a process's current one.
  testing::ScopedWorkingDir here(temp.path());
  Result<std::string> dot = LookPath("tool");
  ASSERT_FALSE(dot);
  EXPECT_TRUE(dot.error().Is(kErrDot)) << dot.error().message();
  EXPECT_EQ(dot.error().message(),
            "exec: \"tool\": cannot run executable found relative to current directory");
}

}  // namespace
}  // namespace pelmor::base
