/*
 * Tests the start of a scheduled task, first against a scripted runner that fixes the command line
 * and its reply, then against the real schtasks with a name that is not registered. Output and
 * status have to come back side by side, because the status carries only the exit code and the
 * reason is in the output.
 */
#include <gtest/gtest.h>

#include "agent/selfupdate/windows_task_scheduler.h"
#include "base/process.h"
#include "testing/scripted_runner.h"

namespace pelmor::selfupdate {
namespace {

TEST(WindowsTaskSchedulerTest, StartsTheTaskByNameWithSchtasks) {
  testing::ScriptedRunner runner;
  runner.Expect({"schtasks", "/run", "/tn", "pelmor-update"})
      .Output("SUCCESS: Attempted to run the scheduled task \"pelmor-update\".\r\n");
  WindowsTaskScheduler tasks(runner);
  TaskScheduler::Started started = tasks.Run(base::Context::Background(), "pelmor-update");
  EXPECT_TRUE(started.status);
  // The line ending is kept; trimming is left to the caller, as Trigger does.
  EXPECT_EQ(started.output, "SUCCESS: Attempted to run the scheduled task \"pelmor-update\".\r\n");
  EXPECT_TRUE(runner.Verify());
}

TEST(WindowsTaskSchedulerTest, AFailureKeepsItsOutput) {
  testing::ScriptedRunner runner;
  runner.Expect({"schtasks", "/run", "/tn", "pelmor-update"})
      .Output("ERROR: The system cannot find the file specified.\r\n")
      .ExitCode(1);
  WindowsTaskScheduler tasks(runner);
  TaskScheduler::Started started = tasks.Run(base::Context::Background(), "pelmor-update");
  ASSERT_FALSE(started.status);
  EXPECT_EQ(started.status.error().message(), "exit status 1");
  EXPECT_EQ(started.output, "ERROR: The system cannot find the file specified.\r\n");
}

// A task name no install registers.
constexpr std::string_view kNoSuchTask = "pelmor-test-no-such-task";

TEST(WindowsOnlyTaskSchedulerTest, AMissingTaskIsRefusedWithItsReason) {
  base::OsCommandRunner runner;
  TaskScheduler::Started started =
      WindowsTaskScheduler(runner).Run(base::Context::Background(), kNoSuchTask);
  ASSERT_FALSE(started.status);
  EXPECT_EQ(started.status.error().message(), "exit status 1");
  // Only the prefix is checked, since the rest of the text comes from the system.
  EXPECT_NE(started.output.find("ERROR: "), std::string::npos) << started.output;
}

}  // namespace
}  // namespace pelmor::selfupdate
