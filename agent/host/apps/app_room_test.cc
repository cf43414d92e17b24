/*
 * Pins down the numbers and sentences behind the room and memory checks. Formatting, the install
 * budget and the saturating sum are tested as plain functions on tables or single values. The two
 * checks run on a fixture with a fake machine and a scripted guest, where the count of hot-adds
 * and the list of verbs show whether anything was grown. An empty string is a pass, and two
 * refusals are compared word for word.
 */
#include "agent/host/apps/app_room.h"

#include <gtest/gtest.h>

#include <limits>

#include "agent/host/apps/app_install.h"
#include "agent/host/apps/app_test_support.h"

namespace pelmor::host {
namespace {

using apptest::AppRoadTest;
using testing::GuestAnswer;

TEST(GbTest, WritesDecimalUnitsWithPrintfRounding) {
  struct Case {
    int64_t n;
    const char* want;
  };
  // Exact halves go to the even digit, so 2.5 MB reads "2 MB" but 3.5 MB reads "4 MB". The other
  // rows sit on or next to the points where the unit changes.
  for (const Case& c :
       {Case{1'073'741'824, "1.07 GB"}, Case{999'999, "999999 bytes"}, Case{250'000'000, "250 MB"},
        Case{1'000'000'000, "1.00 GB"}, Case{-5, "-5 bytes"}, Case{2'500'000, "2 MB"},
        Case{3'500'000, "4 MB"}, Case{999'999'999, "1000 MB"}, Case{1'000'000, "1 MB"}}) {
    EXPECT_EQ(gb(c.n), c.want) << c.n;
  }
}

TEST(InstallBudgetTest, ScalesWithTheDownloadAndSaturates) {
  using std::chrono::seconds;
  struct Case {
    int64_t size;
    base::Duration want;
  };
  // The rows fit 600 seconds plus one for every full 625,000 bytes, with 900 as the least.
  // 188,125,000 bytes make 301 steps and so 901 seconds; one byte less makes 300 and stays at 900.
  for (const Case& c :
       {Case{0, seconds(900)}, Case{-1, seconds(900)}, Case{188'124'999, seconds(900)},
        Case{188'125'000, seconds(901)}, Case{1'000'000'000, seconds(2200)}}) {
    EXPECT_EQ(installBudgetFor(c.size), c.want) << c.size;
  }
  // The largest size must give a very long budget rather than wrap round to a short or negative
  // one.
  const base::Duration huge = installBudgetFor(std::numeric_limits<int64_t>::max());
  EXPECT_GT(huge, seconds(1'000'000'000));
  // However long, a budget never outlives the directive's deadline.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), seconds(30));
  EXPECT_LE(withinDeadline(ctx, huge), seconds(30));
  // The lower bound shows that the budget was cut to the 30 seconds left and not to something much
  // shorter, with slack for the time the test itself takes.
  EXPECT_GT(withinDeadline(ctx, huge), seconds(20));
  cancel();
  // With no deadline to cut to, the result must still stay within 366 days.
  EXPECT_LE(withinDeadline(base::Context::Background(), huge), std::chrono::hours(24 * 366));
}

TEST(SaturatingSumTest, NeverWraps) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The sum stops exactly at the maximum, the value roomForPull compares with to recognise a need
  // too large to count.
  EXPECT_EQ(addSaturating(kMax, 1), kMax);
  EXPECT_EQ(addSaturating(kMax - 1, kMax), kMax);
  EXPECT_EQ(addSaturating(2, 3), 5);
}

class MemoryForTest : public AppRoadTest {};

TEST_F(MemoryForTest, CountsAnUpdatedAppOnceAtItsNewFigure) {
  cfg.memory_mb = 2048;
  // Counting the old 700 as well would give 2596, more than the 2048 configured, and the check
  // would go on to grow the memory.
  cfg.apps = {apptest::appSpec("notes", 700), apptest::appSpec("other", 1000)};
  manifest::Manifest m = apptest::app("notes", "2");
  m.min_memory_mb = 512;  // 512 + 384 + 1000 = 1896: fits
  EXPECT_EQ(memoryFor(cfg, base::Context::Background(), logf, m), "");
  EXPECT_EQ(hot_adds, 0);
}

TEST_F(MemoryForTest, GrowsInBlocksUpToTheNeed) {
  cfg.memory_mb = 2048;
  guest_mb = 2048;
  manifest::Manifest m = apptest::app("notes", "1");
  m.min_memory_mb = 2500;  // needs 2884
  EXPECT_EQ(memoryFor(cfg, base::Context::Background(), logf, m), "");
  // The guest is 836 MB short. Two hot-adds take it from 2048 to 3072, so a block is 512 MB, and a
  // single one would have stopped at 2560.
  EXPECT_EQ(hot_adds, 2);
  EXPECT_EQ(guest_mb, 3072);
}

TEST_F(MemoryForTest, RefusesPastTheCeilingAndASaturatedNeed) {
  cfg.memory_mb = 2048;
  guest_mb = 2048;
  host_mb = 4096;
  manifest::Manifest m = apptest::app("notes", "1");
  // The need is 2500 MB, but a host of 4096 that keeps 2048 can give only 2048, which the guest
  // already has.
  m.min_memory_mb = 2500 - 384;
  EXPECT_EQ(memoryFor(cfg, base::Context::Background(), logf, m),
            "not enough memory on this machine: notes needs the VM to hold 2500 MB and this host "
            "can give it at most 2048 MB (keeping 2048 MB for itself)");
  // A figure that would wrap to a negative need is no room, never "fits".
  cfg.apps = {apptest::appSpec("big", std::numeric_limits<int64_t>::max())};
  m.min_memory_mb = 1;
  EXPECT_NE(memoryFor(cfg, base::Context::Background(), logf, m), "");
  // Covers both refusals: a need that cannot be met must not leave the guest partly grown.
  EXPECT_EQ(hot_adds, 0);
}

class RoomForPullTest : public AppRoadTest {};

TEST_F(RoomForPullTest, MeasuresOnlyWithAnInstalledSize) {
  manifest::Manifest m = apptest::app("notes", "1");
  m.size = 5'000'000'000;
  EXPECT_EQ(roomForPull(cfg, base::Context::Background(), g(), logf, m), "");
  // The download size alone is not enough to start a measurement, so not even storage.free is
  // sent.
  EXPECT_TRUE(guest->Calls().empty());
}

TEST_F(RoomForPullTest, ComparesTheFreeBytesWithTheNeed) {
  manifest::Manifest m = apptest::app("notes", "1");
  m.installed_size = 250'000'000;
  m.size = 100'000'000;
  // The boundary is tested from both sides: free space equal to the need passes, and one byte less
  // is refused. Rounded for the sentence, that smaller figure reads "1.42 GB".
  const int64_t need = 250'000'000 + 100'000'000 + kGiB;
  guest->On("storage.free",
            GuestAnswer::Ok(fmt::format(R"({{"free":{},"total":9000000000,"path":"/"}})", need)));
  EXPECT_EQ(roomForPull(cfg, base::Context::Background(), g(), logf, m), "");
  guest->On("storage.free", GuestAnswer::Ok(fmt::format(
                                R"({{"free":{},"total":9000000000,"path":"/"}})", need - 1)));
  EXPECT_EQ(roomForPull(cfg, base::Context::Background(), g(), logf, m),
            "not enough space on the node: notes needs 250 MB installed and 100 MB more while it "
            "downloads, and the image store has 1.42 GB free of 9.00 GB (keeping 1.07 GB for the "
            "system)");
  // No state disk: nothing was grown.
  for (const std::string& verb : guest->Verbs()) EXPECT_NE(verb, "storage.grow");
}

TEST_F(RoomForPullTest, ASaturatedNeedIsNoRoom) {
  manifest::Manifest m = apptest::app("notes", "1");
  m.installed_size = std::numeric_limits<int64_t>::max();
  m.size = 10;
  // A state disk is set so that growth is not skipped for want of one; the saturated need itself
  // has to keep storage.grow from being sent.
  cfg.state_disk = dir.Path("state.img");
  guest->On("storage.free",
            GuestAnswer::Ok(R"({"free":9000000000000000000,"total":9000000000000000000})"));
  EXPECT_NE(roomForPull(cfg, base::Context::Background(), g(), logf, m), "");
  for (const std::string& verb : guest->Verbs()) EXPECT_NE(verb, "storage.grow");
}

}  // namespace
}  // namespace pelmor::host
