/*
 * Tests launching, waiting, stopping and log tails against a FakeUnitRunner and temporary folders,
 * with no real QEMU or systemd. Where a launch must see QEMU act, a second thread plays it: it
 * waits until the fake has recorded the start, then writes files and changes the process count
 * while Launch polls on the test's thread. Many checks compare whole error messages, so rewording
 * one in the launch code means changing it here too.
 */
#include "agent/platform/qemu_launch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include "agent/platform/qemu_launch_test_fixture.h"
#include "testing/platform/fake_unit_runner.h"
#include "testing/temp_dir.h"

namespace pelmor::platform {
namespace {

using internal::lastLines;
using testing::FakeUnitRunner;

TEST(Launch, WrapperModeWithoutWrapperTouchesNothing) {
  testing::TempDir dir;
  FakeUnitRunner units;
  QEMUSpec s = specIn(dir);
  s.net_mode = "ipvtap";
  s.qmp_sock = dir.Path("qmp/qmp.sock");
  auto g = Launch(base::Context::Background(), units, s);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(),
            "platform: ipvtap requires NetWrapBin (the fd-passing launch wrapper)");
  // secureSocketDir would have made this folder, so its absence proves that the wrapper check came
  // first.
  EXPECT_FALSE(fileExists(dir.Path("qmp")));
  EXPECT_TRUE(units.Starts().empty());
}

TEST(Launch, UnitThatDiesAfterItsSocketFailsWithItsLog) {
  testing::TempDir dir;
  FakeUnitRunner units;
  QEMUSpec s = specIn(dir);
  std::jthread qemu([&](std::stop_token stop) {
    // The jthread's destructor requests a stop and joins, so a Launch that returns before starting
    // the unit does not leave the test hanging here.
    while (!stop.stop_requested() && units.Starts().empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The log is written before the process count drops, because Launch reads it as soon as it
    // sees the unit empty.
    dir.WriteFile("log/qemu.log",
                  "qemu-system-x86_64: -device virtio-blk-pci,bootindex=0: bootindex 0 has already "
                  "been used\n");
    std::ofstream(s.control_sock) << "";
    units.SetProcesses("g.service", 0);
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto g = Launch(ctx, units, s);
  cancel();
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(),
            "platform: guest unit g.service exited during its launch: qemu: qemu-system-x86_64: "
            "-device virtio-blk-pci,bootindex=0: bootindex 0 has already been used");
}

TEST(Launch, SocketThatNeverAppearsStopsTheUnit) {
  testing::TempDir dir;
  FakeUnitRunner units;
  QEMUSpec s = specIn(dir);
  // The unit stays alive throughout, so only the context can end this wait, after about six polls
  // of 50ms.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto g = Launch(ctx, units, s);
  cancel();
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "platform: control socket " + s.control_sock +
                                     " never appeared: context deadline exceeded");
  // The failed wait has force-stopped the unit, so the fake no longer has a count to give for it.
  EXPECT_FALSE(units.ActiveProcesses("g.service"));
  EXPECT_FALSE(units.Kills().empty());
}

TEST(Launch, StartFailureIsWrapped) {
  testing::TempDir dir;
  FakeUnitRunner units;
  // The failure comes from the runner itself, before any polling, and its text must survive inside
  // Launch's message.
  units.FailNextStart(base::Error("start qemu: no such file"));
  auto g = Launch(base::Context::Background(), units, specIn(dir));
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "platform: start guest unit: start qemu: no such file: ");
}

TEST(WaitUnitFree, StillLoadedNamesBothStates) {
  FakeUnitRunner units;
  units.SetProcesses("g.service", 1);
  auto s = internal::waitUnitFree(base::Context::Background(), units, "g.service",
                                  std::chrono::milliseconds(300));
  ASSERT_FALSE(s);
  // The message names the grace that was asked for, not the time spent: with polls 200ms apart the
  // wait really ends at about 400ms.
  EXPECT_EQ(s.error().message(),
            "platform: unit g.service is still loaded after 300ms (LoadState \"loaded\", "
            "ActiveState \"active\")");
}

TEST(WaitUnitFree, FreeAtOnceOrWhenItsProcessEnds) {
  FakeUnitRunner units;
  EXPECT_TRUE(
      internal::waitUnitFree(base::Context::Background(), units, "g", std::chrono::seconds(1)));
  // The script goes from a live process to no job at all, which has to be met well within the five
  // seconds.
  units.ScriptProcesses("g", {1u, 1u, base::Fail(base::Error(kErrNoJob))});
  EXPECT_TRUE(
      internal::waitUnitFree(base::Context::Background(), units, "g", std::chrono::seconds(5)));
}

TEST(WaitUnitFree, Cancelled) {
  FakeUnitRunner units;
  units.SetProcesses("g", 1);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the wait begins: the name is still asked about once, then the first pause
  // returns at once and the five seconds are not spent.
  cancel();
  auto s = internal::waitUnitFree(ctx, units, "g", std::chrono::seconds(5));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "platform: waiting for unit g to come free: context canceled");
}

TEST(RemoveUnit, NotFoundTouchesNothingLoadedIsStopped) {
  FakeUnitRunner units;
  EXPECT_TRUE(RemoveUnit(units, "g"));
  // The not-found answer returns before the runner is asked to stop anything.
  EXPECT_TRUE(units.Kills().empty());
  units.SetProcesses("g", 2);
  EXPECT_TRUE(RemoveUnit(units, "g"));
  // RemoveUnit calls only UnitStop, so this entry comes from the fake's stop.
  EXPECT_EQ(units.Kills(), std::vector<std::string>{"g"});
  units.SetProcesses("h", 1);
  // This unit keeps its process through the stop, so the runner's failure must come back wrapped
  // with the unit's name.
  units.SurviveKill("h");
  units.SetProcesses("h", 1);
  auto s = RemoveUnit(units, "h");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "platform: stop h: unit h still has 1 processes 200ms after the kill (<nil>): ");
}

TEST(Guest, EmptyUnitStopsNothing) {
  FakeUnitRunner units;
  Guest g("/c", "/q", "", &units);
  EXPECT_TRUE(g.Stop());
  EXPECT_TRUE(units.Kills().empty());
  // Shutdown also succeeds without a unit, although neither socket path leads to a guest.
  EXPECT_TRUE(g.Shutdown(base::Context::Background(), std::chrono::seconds(1)));
}

TEST(Running, CountsOnlyLiveProcesses) {
  FakeUnitRunner units;
  QEMUSpec s;
  EXPECT_FALSE(Running(base::Context::Background(), units, s));
  // A spec left at its defaults uses this unit name. A unit known with zero processes must read
  // the same as an unknown one.
  units.SetProcesses("pelmor-guest.service", 0);
  EXPECT_FALSE(Running(base::Context::Background(), units, s));
  units.SetProcesses("pelmor-guest.service", 1);
  EXPECT_TRUE(Running(base::Context::Background(), units, s));
  // A query that fails counts as not running, even though the unit had a process a moment ago.
  units.ScriptProcesses("pelmor-guest.service", {base::Fail(base::Error("query failed"))});
  EXPECT_FALSE(Running(base::Context::Background(), units, s));
  Guest adopted = Adopt(units, s);
  EXPECT_EQ(adopted.unit(), "pelmor-guest.service");
}

TEST(LastLines, CleansAnsiAndCutsLongLines) {
  std::string long_line(200, 'x');
  std::string text = "first\n\x1b[1;32mgreen\x1b[0m done\r\n\x1b[2J\x1b[?25l   \n" + long_line +
                     "\n\ttabbed\x07 bell\n\n";
  // Read from the end, the two empty pieces are skipped, the tab and the bell are dropped, and the
  // 200 x's are cut to 160. The line of screen codes and blanks cleans to nothing and is not
  // counted, so "green done" is the third and "first" is left out.
  EXPECT_EQ(lastLines(text, 3), "green done | " + std::string(160, 'x') + "\u2026 | tabbed bell");
  EXPECT_EQ(lastLines("only\n", 3), "only");
  EXPECT_EQ(lastLines("", 3), "");
  // Code points, not bytes, count toward the width.
  std::string wide;
  // Each of these takes two bytes, so 170 of them are 340 bytes; a cut at 160 bytes would keep
  // only 80.
  for (int i = 0; i < 170; ++i) wide += "\u00e9";
  std::string want;
  for (int i = 0; i < 160; ++i) want += "\u00e9";
  EXPECT_EQ(lastLines(wide, 1), want + "\u2026");
}

TEST(LastLines, ReadsOnlyTheFileTail) {
  testing::TempDir dir;
  // The file has 20011 bytes and the tail starts at 3627, well past the 11 bytes of the early
  // line. What is left is one line of 16384 a's, cut to 160.
  dir.WriteFile("big.log", "early line\n" + std::string(20000, 'a'));
  EXPECT_EQ(internal::tailFile(dir.Path("big.log"), 3), std::string(160, 'a') + "\u2026");
  EXPECT_EQ(internal::tailFile(dir.Path("missing.log"), 3), "");
}

TEST(LastLines, JoinsQemuAndConsoleParts) {
  testing::TempDir dir;
  QEMUSpec s;
  s.unit_log = dir.Path("qemu.log");
  s.serial_log = dir.Path("serial.log");
  EXPECT_EQ(LastLines(base::Context::Background(), s), "");
  dir.WriteFile("serial.log", "boot 1\nboot 2\n");
  // An empty log must add no "qemu: " label, just as the missing files above added nothing.
  dir.WriteFile("qemu.log", "");
  EXPECT_EQ(LastLines(base::Context::Background(), s), "console: boot 1 | boot 2");
  dir.WriteFile("qemu.log", "warning: x\n");
  EXPECT_EQ(LastLines(base::Context::Background(), s),
            "qemu: warning: x; console: boot 1 | boot 2");
}

}  // namespace
}  // namespace pelmor::platform
