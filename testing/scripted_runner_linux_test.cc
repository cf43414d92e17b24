/*
 * Checks the scripted runner both directly and through LinkUp, which sees just the CommandRunner
 * interface. The first test covers the choice between overlapping expectations and the recording
 * of options, the second what Verify reports, and the third each form an answer can take. The
 * order in which expectations are added matters throughout, because the first one that fits and
 * has answers left is used.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "testing/scripted_runner.h"

namespace pelmor::testing {
namespace {

using Argv = std::vector<std::string>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What a component written against the interface does with it.
base::Result<std::string> LinkUp(base::CommandRunner& runner, const std::string& device) {
  return runner.RunChecked(base::Context::Background(), {"ip", "link", "set", device, "up"});
}

TEST(ScriptedRunnerTest, AnswersFromTheScriptAndRecordsCalls) {
  ScriptedRunner runner;
  // Added before the prefix that also fits br0. In the opposite order the unlimited prefix would
  // answer every link command and this failure would never be seen.
  runner.Expect({"ip", "link", "set", "br0", "up"})
      .Output("  RTNETLINK answers: File exists\n")
      .ExitCode(2);
  runner.ExpectPrefix({"ip", "link", "set"}).Times(0);  // any number, any device
  runner
      .ExpectMatching("a stat of anything",
                      [](const Argv& argv) { return !argv.empty() && argv[0] == "stat"; })
      .Output("regular file\n");

  auto failed = LinkUp(runner, "br0");
  ASSERT_FALSE(failed);
  // The scripted output has two leading spaces and a final newline and the message has neither, so
  // the text is expected trimmed by RunChecked.
  EXPECT_EQ(failed.error().message(),
            "ip link set br0 up: exit status 2: RTNETLINK answers: File exists");
  EXPECT_TRUE(failed.error().Is(base::kErrExit));
  EXPECT_EQ(LinkUp(runner, "br0").value(), "");  // the exact one is used up; the prefix answers
  EXPECT_EQ(LinkUp(runner, "eth1").value(), "");

  base::RunOptions options;
  options.env = {{"LC_ALL", "C"}};
  options.input = "data";
  options.dir = "/srv";
  base::RunResult stat = runner.Run(base::Context::Background(), {"stat", "/x"}, options);
  EXPECT_EQ(stat.output, "regular file\n");
  EXPECT_TRUE(stat.ok());

  EXPECT_THAT(
      runner.Commands(),
      ElementsAre(Argv{"ip", "link", "set", "br0", "up"}, Argv{"ip", "link", "set", "br0", "up"},
                  Argv{"ip", "link", "set", "eth1", "up"}, Argv{"stat", "/x"}));
  std::vector<RecordedCall> calls = runner.Calls();
  ASSERT_EQ(calls.size(), 4u);
  // Index 3 is the stat call, after the three link calls; its options must come back as they were
  // passed.
  EXPECT_EQ(calls[3].options.env, options.env);
  EXPECT_EQ(calls[3].options.input, "data");
  EXPECT_EQ(calls[3].options.dir, "/srv");
  // Passes because the exact expectation and the stat one were each used once, and the prefix has
  // no required count.
  EXPECT_TRUE(runner.Verify());
}

TEST(ScriptedRunnerTest, UnexpectedAndMissingCallsAreReported) {
  ScriptedRunner runner;
  runner.Expect({"qemu-img", "info", "disk.qcow2"}).Times(2);
  runner.Expect({"sync"});
  base::RunResult result = runner.Run(base::Context::Background(), {"rm", "-rf", "/"});
  EXPECT_EQ(base::MessageOf(result.status), "scripted runner: unexpected command: rm -rf /");
  // A gap in the script must not look like a command that ran and exited with a failure.
  EXPECT_FALSE(result.status.error().Is(base::kErrExit));
  runner.Run(base::Context::Background(), {"qemu-img", "info", "disk.qcow2"});
  EXPECT_THAT(runner.Unexpected(), ElementsAre(Argv{"rm", "-rf", "/"}));
  // Unexpected commands are listed first, then unmet expectations in the order they were added.
  // Times(2) with one run gives "1 of 2", and the default count gives "0 of 1".
  EXPECT_EQ(base::MessageOf(runner.Verify()),
            "unexpected command: rm -rf /\n"
            "expected command not run: qemu-img info disk.qcow2 (1 of 2 calls)\n"
            "expected command not run: sync (0 of 1 calls)");
}

TEST(ScriptedRunnerTest, ReplyShapes) {
  ScriptedRunner runner;
  // Two answers, because the same script is read once with combined output and once with separate
  // streams.
  runner.Expect({"tool"}).Output("out\n").Stderr("err\n").ExitCode(1).Times(2);
  runner.Expect({"killed"}).Signal(SIGKILL);
  runner.Expect({"missing"}).Error(base::Error("exec: \"missing\": not here"));
  runner.ExpectPrefix({"echo"}).Times(0).Reply([](const RecordedCall& call) {
    base::RunResult result;
    result.output = call.options.input;
    result.exit = base::ExitInfo::Exited(0);
    return result;
  });
  base::Context ctx = base::Context::Background();

  base::RunResult combined = runner.Run(ctx, {"tool"});
  EXPECT_EQ(combined.output, "out\nerr\n");
  EXPECT_EQ(combined.exit.code, 1);
  EXPECT_EQ(base::MessageOf(combined.status), "exit status 1");
  base::RunOptions separate;
  separate.output = base::OutputMode::kSeparate;
  base::RunResult split = runner.Run(ctx, {"tool"}, separate);
  EXPECT_EQ(split.output, "out\n");
  EXPECT_EQ(split.error_output, "err\n");

  EXPECT_EQ(base::MessageOf(runner.Run(ctx, {"killed"}).status), "signal: killed");
  base::RunResult missing = runner.Run(ctx, {"missing"});
  EXPECT_EQ(base::MessageOf(missing.status), "exec: \"missing\": not here");
  // The Error answer returns before an exit is set, so this is the code of a result that never got
  // one.
  EXPECT_EQ(missing.exit.code, -1);

  base::RunOptions input;
  input.input = "echoed";
  EXPECT_EQ(runner.Run(ctx, {"echo"}, input).output, "echoed");

  auto [ended, cancel] = base::WithCancel(ctx);
  cancel();
  // The echo expectation has no limit and would match, so the error can come only from the ended
  // context. That check returns before the search, which keeps Unexpected() empty.
  EXPECT_EQ(base::MessageOf(runner.Run(ended, {"echo"}).status), "context canceled");
  EXPECT_THAT(runner.Unexpected(), IsEmpty());
  EXPECT_TRUE(runner.Verify());
}

}  // namespace
}  // namespace pelmor::testing
