/*
 * Starts real processes in real cgroup folders and checks how units are counted, found again,
 * stopped and refused. The fixture opens a set of units for each test, and skips the test where
 * the machine does not offer them. Processes start, fork and exit in their own time, so the tests
 * poll with an upper limit before they compare.
 */
#include "agent/platform/cgroup_unit_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "testing/peer.h"
#include "testing/platform/cgroup_units.h"
#include "testing/temp_dir.h"

namespace pelmor::platform {
namespace {

// Real units in a folder of this machine's cgroup v2 hierarchy, removed afterwards.
class CgroupUnitRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto units = testing::CgroupUnits::Open();
    if (!units) PELMOR_SKIP_WITHOUT_PEER(units.error().message());
    units_ = std::move(*units);
    runner_ = &units_->runner();
  }

  // Owns the runner that runner_ points to, so runner_ is valid only as long as this is.
  std::unique_ptr<testing::CgroupUnits> units_;
  CgroupUnitRunner* runner_ = nullptr;
};

TEST_F(CgroupUnitRunnerTest, StartCountShowStop) {
  testing::TempDir dir;
  // A log from an earlier run, which the start must move to unit.log.prev instead of appending to
  // it.
  dir.WriteFile("unit.log", "old run\n");
  // Both streams go to the same file. The exec makes sleep take the shell's place, so the unit
  // stays at one process.
  auto started = runner_->StartTransient(
      base::Context::Background(),
      {"--unit=t.service", "--collect", "-p", "StandardOutput=append:" + dir.Path("unit.log"), "-p",
       "StandardError=append:" + dir.Path("unit.log"), "--", "sh", "-c",
       "echo started; exec sleep 60"});
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(*runner_->ActiveProcesses("t.service"), 1u);
  EXPECT_EQ(*runner_->UnitShow("t.service", "LoadState"), "loaded");
  EXPECT_EQ(*runner_->UnitShow("t.service", "ActiveState"), "active");
  EXPECT_EQ(*runner_->UnitShow("t.service", "InvocationID"), "");
  // The previous run's log is kept aside and the new one fills.
  EXPECT_EQ(dir.ReadFile("unit.log.prev"), "old run\n");
  // The start does not wait for the program's output, so the log gets up to 100 times 20 ms, two
  // seconds, to fill.
  for (int i = 0; i < 100 && dir.ReadFile("unit.log").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(dir.ReadFile("unit.log"), "started\n");

  // A unit name stays taken while a process of it is running.
  auto again = runner_->StartTransient(base::Context::Background(),
                                       {"--unit=t.service", "--", "sleep", "60"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "unit t.service is already running (1 processes in its job)");

  // Another runner over the same folder, as a restarted agent has, finds the unit by name.
  CgroupUnitRunner later(runner_->root());
  EXPECT_EQ(*later.ActiveProcesses("t.service"), 1u);
  auto stopped = later.UnitStop("t.service");
  ASSERT_TRUE(stopped) << stopped.error().message();
  // After the stop the unit is gone altogether: counting gives kErrNoJob, not zero.
  auto gone = later.ActiveProcesses("t.service");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(kErrNoJob));
  EXPECT_EQ(*later.UnitShow("t.service", "LoadState"), "not-found");
  EXPECT_EQ(*later.UnitShow("t.service", "ActiveState"), "inactive");
}

TEST_F(CgroupUnitRunnerTest, ChildrenOfTheUnitAreCountedAndKilled) {
  // The shell and its two background sleeps make three processes, and the wait keeps the shell
  // from exiting before them.
  ASSERT_TRUE(runner_->StartTransient(base::Context::Background(), {"--unit=tree", "--", "sh", "-c",
                                                                    "sleep 60 & sleep 60 & wait"}));
  for (int i = 0; i < 100 && *runner_->ActiveProcesses("tree") < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(*runner_->ActiveProcesses("tree"), 3u);
  auto pids = runner_->Processes("tree");
  ASSERT_TRUE(pids);
  // Going through a set shows that the three ids are distinct.
  EXPECT_EQ(std::set<int>(pids->begin(), pids->end()).size(), 3u);
  // The stop has to reach the children too, as the unit would otherwise still exist.
  ASSERT_TRUE(runner_->UnitStop("tree"));
  EXPECT_FALSE(runner_->ActiveProcesses("tree"));
  EXPECT_TRUE(runner_->Signal("tree", SIGTERM).error().Is(kErrNoJob));
}

TEST_F(CgroupUnitRunnerTest, UnitThatExitsComesFree) {
  ASSERT_TRUE(runner_->StartTransient(base::Context::Background(), {"--unit=short", "--", "true"}));
  base::Result<uint32_t> count = runner_->ActiveProcesses("short");
  // A count that fails means the unit has ended, which may be so before the first pass. The loop
  // gives it up to two seconds.
  for (int i = 0; i < 200 && count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = runner_->ActiveProcesses("short");
  }
  ASSERT_FALSE(count);
  EXPECT_TRUE(count.error().Is(kErrNoJob));
}

TEST_F(CgroupUnitRunnerTest, StartFailures) {
  // The program is checked at the start, so a missing one is reported to the caller and not lost
  // in the detached process.
  auto missing = runner_->StartTransient(base::Context::Background(),
                                         {"--unit=m", "--", "/nonexistent/program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "start /nonexistent/program: exec: \"/nonexistent/program\": "
            "stat /nonexistent/program: no such file or directory");
  // The name becomes a folder name, and "../x" would lead out of the root folder.
  auto bad = runner_->StartTransient(base::Context::Background(), {"--unit=../x", "--", "true"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "platform: bad unit name \"../x\"");
  // A log that cannot be opened fails the start.
  auto nolog = runner_->StartTransient(
      base::Context::Background(),
      {"--unit=l", "-p", "StandardOutput=append:/nonexistent/dir/log", "--", "true"});
  ASSERT_FALSE(nolog);
  EXPECT_EQ(
      nolog.error().message(),
      "open unit log /nonexistent/dir/log: open /nonexistent/dir/log: no such file or directory");
  // Stopping a unit that does not exist succeeds, so a caller need not check first.
  EXPECT_TRUE(runner_->UnitStop("never-started"));
}

TEST(CgroupMount, FoundWhereverMounted) {
  auto mount = CgroupUnitRunner::FindMount();
  if (!mount) PELMOR_SKIP_WITHOUT_PEER(mount.error().message());
  struct stat st;
  // cgroup.procs is present in a cgroup v2 folder, the mount's top included, which shows that the
  // path found is such a hierarchy.
  EXPECT_EQ(stat((*mount + "/cgroup.procs").c_str(), &st), 0) << *mount;
}

}  // namespace
}  // namespace pelmor::platform
