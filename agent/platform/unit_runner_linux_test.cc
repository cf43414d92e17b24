/*
 * Drives CgroupUnitRunner with real processes in real cgroups, from a start described by
 * systemd-run style arguments through counting and showing to the stop. The fixture takes its
 * runner from a CgroupUnits opened in SetUp, and its tests are skipped where that cannot be
 * opened. Processes start and exit in their own time, so the tests poll in bounded loops and
 * assert afterwards: a timeout then shows as a failed expectation, not a hang. Failure cases
 * compare whole error texts, so rewording a message in the runner breaks them.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <barrier>
#include <set>
#include <thread>

#include "agent/platform/cgroup_unit_runner.h"
#include "base/parse_int.h"
#include "base/unique_fd.h"
#include "testing/peer.h"
#include "testing/platform/cgroup_units.h"
#include "testing/temp_dir.h"

namespace pelmor::platform {
namespace {

// Real units in a folder of this machine's cgroup v2 hierarchy, removed afterwards.
class CgroupUnitRunnerTest : public ::testing::Test {
 protected:
  // The skip has to leave SetUp, because units holds an error at that point and the next line
  // dereferences it. googletest does not run the test body after a skip in SetUp.
  void SetUp() override {
    auto units = testing::CgroupUnits::Open();
    if (!units) PELMOR_SKIP_WITHOUT_PEER(units.error().message());
    units_ = std::move(*units);
    runner_ = &units_->runner();
  }

  std::unique_ptr<testing::CgroupUnits> units_;
  // Borrowed from units_, so it must not be used once units_ is gone.
  CgroupUnitRunner* runner_ = nullptr;
};

TEST_F(CgroupUnitRunnerTest, StartCountShowStop) {
  testing::TempDir dir;
  dir.WriteFile("unit.log", "old run\n");
  // The exec makes sleep take the shell's place. Without it the shell could wait with sleep as its
  // child, and the count below would be 2 instead of 1.
  auto started = runner_->StartTransient(
      base::Context::Background(),
      {"--unit=t.service", "--collect", "-p", "StandardOutput=append:" + dir.Path("unit.log"), "-p",
       "StandardError=append:" + dir.Path("unit.log"), "--", "sh", "-c",
       "echo started; exec sleep 60"});
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(*runner_->ActiveProcesses("t.service"), 1u);
  EXPECT_EQ(*runner_->UnitShow("t.service", "LoadState"), "loaded");
  EXPECT_EQ(*runner_->UnitShow("t.service", "ActiveState"), "active");
  // The property is answered with success and an empty text, not with an error.
  EXPECT_EQ(*runner_->UnitShow("t.service", "InvocationID"), "");
  // The previous run's log is kept aside and the new one fills.
  EXPECT_EQ(dir.ReadFile("unit.log.prev"), "old run\n");
  // The start can return before the shell has run its echo, so the log may still be empty. The
  // wait is at most 100 times 20 ms, 2 s in all.
  for (int i = 0; i < 100 && dir.ReadFile("unit.log").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The exact match also shows that the new run began with an empty file: appending to the old one
  // would read "old run\nstarted\n".
  EXPECT_EQ(dir.ReadFile("unit.log"), "started\n");

  // The name is still taken by the sleeping process, so this start must fail and report the count
  // it found.
  auto again = runner_->StartTransient(base::Context::Background(),
                                       {"--unit=t.service", "--", "sleep", "60"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "unit t.service is already running (1 processes in its job)");

  // Another runner over the same folder, as a restarted agent has, finds the unit by name.
  CgroupUnitRunner later(runner_->root());
  // The two runners share nothing but the root path, so the count has to come from the cgroup tree
  // and not from the memory of the runner that started the unit.
  EXPECT_EQ(*later.ActiveProcesses("t.service"), 1u);
  auto stopped = later.UnitStop("t.service");
  ASSERT_TRUE(stopped) << stopped.error().message();
  // Asked without polling: once UnitStop has returned, the unit must already be gone.
  auto gone = later.ActiveProcesses("t.service");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(kErrNoJob));
  // UnitShow still succeeds for a unit that is gone, where ActiveProcesses gives kErrNoJob.
  EXPECT_EQ(*later.UnitShow("t.service", "LoadState"), "not-found");
  EXPECT_EQ(*later.UnitShow("t.service", "ActiveState"), "inactive");
}

TEST_F(CgroupUnitRunnerTest, ChildrenOfTheUnitAreCountedAndKilled) {
  // The shell stays alive in wait with two sleeps in the background, so the unit holds 1 + 2 = 3
  // processes.
  ASSERT_TRUE(runner_->StartTransient(base::Context::Background(), {"--unit=tree", "--", "sh", "-c",
                                                                    "sleep 60 & sleep 60 & wait"}));
  // The shell forks after the start has returned, so early readings may be 1 or 2.
  for (int i = 0; i < 100 && *runner_->ActiveProcesses("tree") < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(*runner_->ActiveProcesses("tree"), 3u);
  auto pids = runner_->Processes("tree");
  ASSERT_TRUE(pids);
  // The set drops duplicates, so a size of 3 means three different processes were listed.
  EXPECT_EQ(std::set<int>(pids->begin(), pids->end()).size(), 3u);
  ASSERT_TRUE(runner_->UnitStop("tree"));
  EXPECT_FALSE(runner_->ActiveProcesses("tree"));
  EXPECT_TRUE(runner_->Signal("tree", SIGTERM).error().Is(kErrNoJob));
}

TEST_F(CgroupUnitRunnerTest, UnitThatExitsComesFree) {
  ASSERT_TRUE(runner_->StartTransient(base::Context::Background(), {"--unit=short", "--", "true"}));
  base::Result<uint32_t> count = runner_->ActiveProcesses("short");
  // No one stops this unit. The loop ends when the count turns into an error, so a reading of 0
  // keeps it polling, for up to 200 times 10 ms.
  for (int i = 0; i < 200 && count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = runner_->ActiveProcesses("short");
  }
  ASSERT_FALSE(count);
  EXPECT_TRUE(count.error().Is(kErrNoJob));
}

TEST_F(CgroupUnitRunnerTest, StartFailures) {
  auto missing = runner_->StartTransient(base::Context::Background(),
                                         {"--unit=m", "--", "/nonexistent/program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "start /nonexistent/program: exec: \"/nonexistent/program\": "
            "stat /nonexistent/program: no such file or directory");
  // As a path, this name would climb out of the runner's folder.
  auto bad = runner_->StartTransient(base::Context::Background(), {"--unit=../x", "--", "true"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "platform: bad unit name \"../x\"");
  // The program exists here but the log's folder does not, so the error names the log and not the
  // program.
  auto nolog = runner_->StartTransient(
      base::Context::Background(),
      {"--unit=l", "-p", "StandardOutput=append:/nonexistent/dir/log", "--", "true"});
  ASSERT_FALSE(nolog);
  EXPECT_EQ(
      nolog.error().message(),
      "open unit log /nonexistent/dir/log: open /nonexistent/dir/log: no such file or directory");
  // Stopping a unit that does not exist counts as success, so a caller may stop without asking
  // first.
  EXPECT_TRUE(runner_->UnitStop("never-started"));
}

// The descriptors a process holds, from /proc.
std::set<int> openDescriptors(int pid) {
  std::set<int> fds;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  // A process that cannot be read gives an empty set, which the polling caller takes as not
  // settled yet.
  if (dir == nullptr) return fds;
  while (dirent* entry = readdir(dir)) {
    // The entries "." and ".." are not numbers and drop out here.
    if (std::optional<uint64_t> fd = base::ParseUint64(entry->d_name)) {
      fds.insert(static_cast<int>(*fd));
    }
  }
  closedir(dir);
  return fds;
}

TEST_F(CgroupUnitRunnerTest, UnitHoldsNoDescriptorOfTheAgent) {
  // A file and a listening socket opened without close-on-exec, as a library may open them.
  base::UniqueFd file(::open("/dev/null", O_RDONLY));
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(file.valid() && listener.valid());
  // The port stays zero, so the kernel picks a free one and the test cannot clash with another
  // listener.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);

  testing::TempDir dir;
  ASSERT_TRUE(runner_->StartTransient(
      base::Context::Background(),
      {"--unit=fds", "-p", "StandardOutput=append:" + dir.Path("log"), "--", "sleep", "60"}));
  auto pids = runner_->Processes("fds");
  ASSERT_TRUE(pids);
  ASSERT_EQ(pids->size(), 1u);
  // The unit's process has exec'd (StartTransient returns after the exec), but the program may
  // still hold a file of its own for a moment (sleep reads its locale as it starts). A descriptor
  // inherited from the agent would stay for the whole minute, so wait for the program to settle.
  std::set<int> held = openDescriptors(pids->front());
  for (int i = 0; i < 200 && held != std::set<int>{0, 1, 2}; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    held = openDescriptors(pids->front());
  }
  // Equality works both ways: an extra number is an inherited descriptor, a missing one a standard
  // stream left closed.
  EXPECT_EQ(held, (std::set<int>{0, 1, 2}));
  ASSERT_TRUE(runner_->UnitStop("fds"));
}

TEST_F(CgroupUnitRunnerTest, OfTwoConcurrentStartsOneWins) {
  // A race may go well by luck, so it is run 20 times.
  for (int round = 0; round < 20; ++round) {
    std::barrier gate(2);
    // Each thread writes its own slot, so no lock is needed. The threads are joined at the end of
    // their block, before the slots are read.
    base::Result<std::string> results[2];
    auto start = [&](int i) {
      gate.arrive_and_wait();
      results[i] = runner_->StartTransient(base::Context::Background(),
                                           {"--unit=race", "--", "sleep", "60"});
    };
    { std::jthread a(start, 0), b(start, 1); }
    ASSERT_EQ(int(results[0].has_value()) + int(results[1].has_value()), 1) << "round " << round;
    const base::Error& lost = results[0] ? results[1].error() : results[0].error();
    // The loser must already count the winner's process, so a text saying 0 processes would fail
    // here.
    EXPECT_EQ(lost.message(), "unit race is already running (1 processes in its job)");
    EXPECT_EQ(*runner_->ActiveProcesses("race"), 1u);
    // Frees the name for the next round.
    ASSERT_TRUE(runner_->UnitStop("race"));
  }
}

TEST_F(CgroupUnitRunnerTest, ArgumentHoldingNulIsRefused) {
  // The length of 3 is given because a plain literal would end at the NUL and pass just "a".
  auto started = runner_->StartTransient(base::Context::Background(),
                                         {"--unit=nul", "--", "/bin/echo", std::string("a\0b", 3)});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "start /bin/echo: fork/exec /bin/echo: invalid argument");
  EXPECT_FALSE(runner_->ActiveProcesses("nul"));
}

TEST_F(CgroupUnitRunnerTest, FailedStartsKeepTheLastRunsLog) {
  testing::TempDir dir;
  dir.WriteFile("unit.log", "real run\n");
  // Not a program the kernel can run: refused at the exec, after the log was opened.
  dir.WriteFile("garbage", "\x01\x02 not a program\n");
  // With the execute bit set, the exec is refused for the file's content and not for its
  // permissions.
  ASSERT_EQ(::chmod(dir.Path("garbage").c_str(), 0755), 0);
  const std::string log = "StandardOutput=append:" + dir.Path("unit.log");
  // Both kinds of failure come twice, so each is also tried after an earlier failed start, when a
  // log wrongly moved aside would be lost for good.
  for (const std::string& program : {std::string("/nonexistent/program"), dir.Path("garbage"),
                                     std::string("/nonexistent/program"), dir.Path("garbage")}) {
    auto started = runner_->StartTransient(base::Context::Background(),
                                           {"--unit=f", "-p", log, "--", program});
    ASSERT_FALSE(started) << program;
    EXPECT_EQ(dir.ReadFile("unit.log"), "real run\n") << program;
  }
}

TEST(CgroupMount, FoundWhereverMounted) {
  auto mount = CgroupUnitRunner::FindMount();
  if (!mount) PELMOR_SKIP_WITHOUT_PEER(mount.error().message());
  struct stat st;
  // Cgroup folders hold a cgroup.procs file, so finding it shows that the path is a mounted
  // hierarchy and not just a folder.
  EXPECT_EQ(stat((*mount + "/cgroup.procs").c_str(), &st), 0) << *mount;
}

}  // namespace
}  // namespace pelmor::platform
