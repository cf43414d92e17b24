/*
 * Runs JobUnitRunner on real processes held in named Windows job objects, with a helper program
 * beside the test binary as the unit's command. UnitName and UnitArgs build the arguments,
 * StartTransient launches them, and the result is read back from the job's process count or from
 * the log the helper wrote. A log is read after WaitEmpty, since the helper may still be writing
 * before that. Units are not tied to the runner object that started them, so tests with a long
 * sleeper end it themselves.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/platform/job_unit_runner.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/win32.h"
#include "testing/helper_program.h"
#include "testing/temp_dir.h"

namespace pelmor::platform {
namespace {

using namespace std::chrono_literals;

// The word after this path picks what the helper does: sleep, echo, inherits or start-unit.
std::string Helper() { return testing::BesideTestBinary("pelmor_platform_helper.exe"); }

// A unit name of this test process alone: named jobs are machine-wide.
std::string UnitName(std::string_view what) {
  // In process 4242, "stop" becomes "pelmor-test-4242-stop.service".
  return fmt::format("pelmor-test-{}-{}.service", ::GetCurrentProcessId(), what);
}

// For unit "u", an empty log and the command {"x"} this gives --unit=u --collect -- x.
std::vector<std::string> UnitArgs(const std::string& unit, const std::string& log,
                                  std::vector<std::string> command) {
  std::vector<std::string> args = {"--unit=" + unit, "--collect"};
  if (!log.empty()) {
    args.insert(args.end(),
                {"-p", "StandardOutput=append:" + log, "-p", "StandardError=append:" + log});
  }
  // Ends the options, so that words of the command starting with a dash are not read as the
  // runner's own.
  args.push_back("--");
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

// Waits until the unit has no live process (or no job); false after 10 s.
// The unit's process count once it reads `want`, or the last reading after 10 s. The job's
// accounting may still count a process on its way out for a moment; a unit without a job reads as
// the error.
base::Result<uint32_t> CountOnceAt(JobUnitRunner& units, const std::string& unit, uint32_t want) {
  base::Result<uint32_t> count = units.ActiveProcesses(unit);
  // Stops early on an error as well, since a job that is gone will not come to `want`.
  for (int i = 0; i < 200 && count && *count != want; ++i) {
    std::this_thread::sleep_for(50ms);
    count = units.ActiveProcesses(unit);
  }
  // A timeout is not marked as such: the caller has to compare the count with what it wanted.
  return count;
}

// Two endings count as empty: a job still open with 0 processes, and a failed reading, since the
// job disappears once nothing holds it. After a timeout the count is above 0 and the answer is
// false.
bool WaitEmpty(JobUnitRunner& units, const std::string& unit) {
  base::Result<uint32_t> count = CountOnceAt(units, unit, 0);
  return !count || *count == 0;
}

TEST(JobUnitRunnerTest, StartCountShowStop) {
  testing::TempDir dir;
  JobUnitRunner units;
  const std::string unit = UnitName("stop");
  // The Global prefix puts the job in the namespace shared by all sessions, so a process in
  // another session can open it by name.
  EXPECT_EQ(internal::jobName(unit), "Global\\pelmor-unit-" + unit);
  auto started =
      units.StartTransient(base::Context::Background(),
                           UnitArgs(unit, dir.Path("unit.log"), {Helper(), "sleep", "60000"}));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(*started, "");
  // No polling is needed: the process is put into the job while suspended, before StartTransient
  // returns, and it then sleeps for 60 s.
  base::Result<uint32_t> count = units.ActiveProcesses(unit);
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 1u);
  EXPECT_EQ(*units.UnitShow(unit, "LoadState"), "loaded");
  EXPECT_EQ(*units.UnitShow(unit, "ActiveState"), "active");
  EXPECT_EQ(*units.UnitShow(unit, "InvocationID"), "");

  // A unit with a live process is not started twice, and nothing of it changes.
  auto again = units.StartTransient(base::Context::Background(),
                                    UnitArgs(unit, "", {Helper(), "sleep", "60000"}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "unit " + unit + " is already running (1 processes in its job)");
  // The refusal comes before any job or log is touched, so the first process is still the one
  // counted.
  EXPECT_EQ(*units.ActiveProcesses(unit), 1u);

  auto stopped = units.UnitStop(unit);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(*stopped, "");
  // The job goes with its last process, and its name with it.
  for (int i = 0; i < 100 && *units.UnitShow(unit, "LoadState") != "not-found"; ++i) {
    // Up to 100 waits of 50 ms, 5 s in all.
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(*units.UnitShow(unit, "LoadState"), "not-found");
  EXPECT_EQ(*units.UnitShow(unit, "ActiveState"), "inactive");
}

TEST(JobUnitRunnerTest, TheLogTakesTheOutputAndTheLastRunMovesToPrev) {
  testing::TempDir dir;
  dir.WriteFile("unit.log", "old run\n");
  JobUnitRunner units;
  const std::string unit = UnitName("log");
  // Words that a careless command line would split, merge or lose: a space, a quote, backslashes
  // inside and at the end, an empty argument and letters outside ASCII.
  const std::vector<std::string> words = {"two words", "a\"quote", "back\\slash\\", "", "grüße"};
  std::vector<std::string> command = {Helper(), "echo"};
  command.insert(command.end(), words.begin(), words.end());
  auto started = units.StartTransient(base::Context::Background(),
                                      UnitArgs(unit, dir.Path("unit.log"), command));
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(WaitEmpty(units, unit));
  std::string want;
  // The helper prints one argument to a line, so the empty word must show up as an empty line.
  for (const std::string& word : words) want += word + "\n";
  // Text of the old run at the top would fail this, so the match also shows that the log began
  // empty.
  EXPECT_EQ(dir.ReadFile("unit.log"), want);
  EXPECT_EQ(dir.ReadFile("unit.log.prev"), "old run\n");
}

TEST(JobUnitRunnerTest, TheUnitInheritsOnlyItsLogAndItsJob) {
  testing::TempDir dir;
  // An inheritable handle of the agent's that is not the unit's.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const std::string name = fmt::format("pelmor-test-{}-stray", ::GetCurrentProcessId());
  base::win32::UniqueHandle stray(
      ::CreateEventW(&inheritable, TRUE, FALSE, base::win32::Wide(name).c_str()));
  ASSERT_TRUE(stray.valid());
  JobUnitRunner units;
  const std::string unit = UnitName("inherit");
  // An inherited handle keeps its number in the child, so the helper is told which value to look
  // at.
  const std::string value = std::to_string(reinterpret_cast<uintptr_t>(stray.get()));
  auto started = units.StartTransient(
      base::Context::Background(),
      UnitArgs(unit, dir.Path("unit.log"), {Helper(), "inherits", name, value}));
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(WaitEmpty(units, unit));
  // The process is created with handle inheritance on, which the log and the job need. What keeps
  // the stray event out is the explicit handle list given to the start.
  EXPECT_EQ(dir.ReadFile("unit.log"), "absent\n");
}

TEST(JobUnitRunnerTest, AUnitOutlivesItsMakerAndIsFoundByName) {
  testing::TempDir dir;
  const std::string unit = UnitName("outlive");
  // The helper acts as a second agent here: it gets the unit's arguments after "start-unit", and
  // those name the helper again as the sleeping command.
  std::vector<std::string> maker = {Helper(), "start-unit"};
  for (const std::string& arg :
       UnitArgs(unit, dir.Path("unit.log"), {Helper(), "sleep", "60000"})) {
    maker.push_back(arg);
  }
  base::RunResult made = base::Run(base::Context::Background(), maker);
  ASSERT_TRUE(made.ok()) << made.status.error().message() << ": " << made.output;

  // Another process (this one) finds the unit by its name alone, counts and ends it.
  JobUnitRunner units;
  // Just after the maker exits, the count settles on the unit's one process.
  base::Result<uint32_t> count = CountOnceAt(units, unit, 1);
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 1u);
  EXPECT_EQ(*units.UnitShow(unit, "ActiveState"), "active");
  // The kill returns nothing and does not wait for the process to end, so the next line polls.
  units.UnitKill(unit);
  EXPECT_TRUE(WaitEmpty(units, unit));
  // The unit is already dead, and stopping it is still a success.
  EXPECT_TRUE(units.UnitStop(unit));
}

TEST(JobUnitRunnerTest, AUnitWithoutAJob) {
  JobUnitRunner units;
  const std::string unit = UnitName("none");
  base::Result<uint32_t> count = units.ActiveProcesses(unit);
  ASSERT_FALSE(count);
  EXPECT_TRUE(count.error().Is(kErrNoJob));
  EXPECT_EQ(count.error().message(), "no such job");
  // Showing a unit without a job does not fail: the two states have fixed answers, and
  // FragmentPath reads as empty.
  EXPECT_EQ(*units.UnitShow(unit, "LoadState"), "not-found");
  EXPECT_EQ(*units.UnitShow(unit, "ActiveState"), "inactive");
  EXPECT_EQ(*units.UnitShow(unit, "FragmentPath"), "");
  units.UnitKill(unit);  // silent
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(units.UnitStop(unit));
  // With no job there is nothing to wait for, so the stop must not sit out a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(JobUnitRunnerTest, AStartThatCannotRunKeepsTheLastLog) {
  testing::TempDir dir;
  dir.WriteFile("unit.log", "old run\n");
  JobUnitRunner units;
  const std::string unit = UnitName("missing");
  // The program is looked up before the log is opened, so this failure comes before unit.log could
  // be moved.
  auto started =
      units.StartTransient(base::Context::Background(),
                           UnitArgs(unit, dir.Path("unit.log"), {"pelmor-no-such-program", "x"}));
  ASSERT_FALSE(started);
  // Just the start is compared, since the rest is the lookup's own text.
  EXPECT_TRUE(started.error().message().starts_with("start pelmor-no-such-program: "))
      << started.error().message();
  EXPECT_EQ(dir.ReadFile("unit.log"), "old run\n");

  // The helper exists, so this start gets as far as the log. Opening creates a missing file but
  // not a missing folder.
  auto no_folder = units.StartTransient(
      base::Context::Background(),
      UnitArgs(unit, dir.Path("no-such-folder") + "\\unit.log", {Helper(), "echo", "x"}));
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message(), "open unit log " + dir.Path("no-such-folder") +
                                             "\\unit.log" + ": no such file or directory");

  // An empty unit name is refused while the arguments are parsed, with the same text as a missing
  // command.
  auto no_unit = units.StartTransient(base::Context::Background(), {"--unit=", "--", Helper()});
  ASSERT_FALSE(no_unit);
  EXPECT_EQ(no_unit.error().message(),
            "platform: a transient unit needs --unit= and a command after --");
}

}  // namespace
}  // namespace pelmor::platform
