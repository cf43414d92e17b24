/*
 * Tests the sizing, making and growing of the guest's disks, then the two alerters that watch the
 * disks beneath them. Calculations are checked by value, file handling on small files in a
 * temporary folder, and growth with a fake guest that records the sizes it is given. The alerter
 * tests supply readings and clock times by hand and look at what a probe notifier received. Their
 * calls build on each other, as an alerter remembers what it saw before, so they cannot be
 * reordered.
 */
#include "agent/host/machine/guest_disks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "agent/host/alerts/disk_alerters.h"
#include "agent/host/core/size_text.h"
#include "testing/log_capture.h"
#include "testing/probe_notifier.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr int64_t kMiB = int64_t{1} << 20;

TEST(ParseSize, WholeGiBOnly) {
  struct Case {
    std::string text;
    int64_t want;  // 0: refused
  };
  // The largest count accepted is 8589934591, or 2^33 - 1: times 2^30 it gives 2^63 - 2^30, which
  // fits in int64, while one more would give 2^63. A space may come before the number but not
  // between the number and its letter.
  const std::vector<Case> cases = {
      {"4G", 4 * kGiB},
      {"4g", 4 * kGiB},
      {"4GiB", 4 * kGiB},
      {" 4G", 4 * kGiB},
      {"4", 0},
      {"4 G", 0},
      {"0G", 0},
      {"-2G", 0},
      {"4T", 0},
      {"", 0},
      {"G", 0},
      {"8589934591G", 8589934591 * kGiB},
      {"8589934592G", 0},  // the first count whose bytes overflow
      {"99999999999999999999G", 0},
  };
  for (const Case& c : cases) {
    base::Result<int64_t> got = parseSize(c.text);
    if (c.want == 0) {
      ASSERT_FALSE(got) << c.text;
      // The expected quoting is put together by hand, which works because no text in the table has
      // a character that needs escaping.
      EXPECT_EQ(got.error().message(), "\"" + c.text + "\" is not a whole number of GiB (e.g. 4G)");
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

// Sizes are shown in decimal units although disks are counted in GiB, so 2 GiB, or 2147483648
// bytes, reads as "2.15 GB". The messages expected further down depend on this.
TEST(SizeText, TheThreeRanges) {
  EXPECT_EQ(formatSize(999'999), "999999 bytes");
  EXPECT_EQ(formatSize(1'500'000), "2 MB");
  EXPECT_EQ(formatSize(2 * kGiB), "2.15 GB");
}

TEST(StateDiskGrowth, GrowthEdges) {
  // Free space equal to the need is enough, and the answer is 0, not the present file size of 7
  // GiB.
  EXPECT_EQ(*stateDiskGrowth(5 * kGiB, 5 * kGiB, 7 * kGiB, 0), 0);
  // 100 MiB and an eighth make 112.5 MiB, rounded up to one step of 1 GiB on top of the 3 GiB
  // file.
  EXPECT_EQ(*stateDiskGrowth(0, 100 * kMiB, 3 * kGiB, 0), 4 * kGiB);
  EXPECT_EQ(*stateDiskGrowth(0, kGiB, 3 * kGiB, 0), 5 * kGiB);  // 1 GiB and an eighth: 2 GiB
  // A growth of 1 GiB plus the reserve of 2 GiB makes 3 GiB. One byte above that is accepted here,
  // and exactly 3 GiB is refused in the next case.
  EXPECT_EQ(*stateDiskGrowth(0, 100 * kMiB, kGiB, 3 * kGiB + 1), 2 * kGiB);
  base::Result<int64_t> full = stateDiskGrowth(0, 100 * kMiB, kGiB, 3 * kGiB);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(kErrHostDiskFull));
  EXPECT_EQ(full.error().message(),
            "not enough free space on this computer: the guest's disk needs 1.07 GB more and this "
            "computer has 3.22 GB free (keeping 2.15 GB for itself)");
}

// Reports whatever room the test sets and records each growth, so a test can tell both the size
// passed and whether the guest was reached at all.
class FakeStateGuest final : public stateGrower {
 public:
  base::Result<Room> StorageFree(const base::Context&) override { return room; }
  base::Status StorageGrow(const base::Context&, int64_t size) override {
    grown.push_back(size);
    return {};
  }
  Room room;
  std::vector<int64_t> grown;
};

TEST(GrowStateDisk, TheFileTheMachineAndTheGuestGrowInThatOrder) {
  testing::TempDir dir;
  testing::LogCapture log;
  Config cfg;
  cfg.state_disk = dir.Path("state.raw");
  // An odd starting size shows that growth is added to the real file size and the total is not
  // rounded: the result is 1 GiB + 4096 bytes.
  dir.WriteFile("state.raw", std::string(4096, '\0'));
  FakeStateGuest guest;
  guest.room = {10 * kMiB, 4096};
  std::vector<int64_t> resized;
  // Stands in for the machine and checks the order from the inside: when it runs, the file must
  // already have its new size and the guest must not have been told yet.
  auto resize = [&](const base::Context&, int64_t size) {
    struct stat st;
    stat(cfg.state_disk.c_str(), &st);
    EXPECT_EQ(st.st_size, size);  // the file is grown before the machine sees it
    EXPECT_TRUE(guest.grown.empty());
    resized.push_back(size);
    return base::Status{};
  };
  // The guest has 10 MiB and needs 200, so 190 MiB are short; with the eighth that is 213.75 MiB,
  // which takes one step of 1 GiB. The host reader gives 0, so the PC's real free space plays no
  // part in the result.
  ASSERT_TRUE(growStateDisk(
      cfg, base::Context::Background(), guest, resize, 200 * kMiB,
      [](const std::string&) { return int64_t{0}; }, log.log()));
  EXPECT_THAT(resized, ElementsAre(kGiB + 4096));
  EXPECT_THAT(guest.grown, ElementsAre(kGiB + 4096));
  EXPECT_THAT(log.Lines(), ElementsAre("state disk: grown from 4096 bytes to 1.07 GB (the guest "
                                       "had 10 MB free, needs 210 MB)"));
  // Room enough: nothing is touched.
  guest.room.free = 300 * kMiB;
  // 300 MiB free covers the need of 200, so the call succeeds without a resize and the list keeps
  // its one entry. The empty reader shows that none is required.
  ASSERT_TRUE(
      growStateDisk(cfg, base::Context::Background(), guest, resize, 200 * kMiB, {}, log.log()));
  EXPECT_EQ(resized.size(), 1u);
  // A PC that is short refuses before the file grows.
  guest.room.free = 0;
  // 2048 MiB free is only the reserve itself, less than the 3 GiB that a one-step growth has to
  // exceed.
  base::Status s = growStateDisk(
      cfg, base::Context::Background(), guest, resize, 200 * kMiB,
      [](const std::string&) { return int64_t{2048}; }, log.log());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kErrHostDiskFull));
  EXPECT_EQ(resized.size(), 1u);
}

TEST(Provision, BothDisksAreMadeOnceAndABadSizeMakesNeither) {
  testing::TempDir dir;
  testing::LogCapture log;
  Config cfg;
  cfg.data_disk = dir.Path("data.raw");
  cfg.state_disk = dir.Path("state.raw");
  cfg.data_size = "4T";
  base::Status bad = provisionDisks(cfg, log.log());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "host: this node's data volume size: \"4T\" is not a whole number of GiB (e.g. 4G)");
  struct stat st;
  // The state disk's own settings are valid, yet it must not exist: the bad data size is found
  // before either file is made.
  EXPECT_NE(stat(cfg.state_disk.c_str(), &st), 0);

  // The state disk is 1 GiB: too slow for a unit test to write whole; make it beforehand so
  // only the data disk (1 GiB too, thick) is written... use a small existing data disk instead.
  cfg.data_size = "1G";
  dir.WriteFile("data.raw", "existing");
  dir.WriteFile("state.raw", "existing");
  std::shared_ptr<diskFill> fill = startFill(cfg, log.log());
  // Both files exist, so startFill did the work before returning and joinFill below has nothing to
  // wait for.
  EXPECT_TRUE(fill->done().Done());  // nothing to make: at once
  LocalRequests local;
  EXPECT_TRUE(joinFill(cfg, base::Context::Background(), local, *fill, log.log()));
  // The existing file keeps its 8 bytes although 1G is configured: provisioning neither resizes
  // nor overwrites it. The log stays empty because only a new disk is announced.
  EXPECT_EQ(dir.ReadFile("data.raw"), "existing");
  EXPECT_TRUE(log.Lines().empty());
}

TEST(Provision, AnInterruptedAllocationCompletesOnTheNextStart) {
  testing::TempDir dir;
  testing::LogCapture log;
  // What a start that ran out of time (or was stopped) left: half of the disk.
  dir.WriteFile("data.raw.partial", std::string(4 << 20, '\0'));
  // The final name does not exist, so the disk counts as new and gets both log lines, even though
  // a partial file of 4 MiB is lying beside it.
  ASSERT_TRUE(allocateLogged("data volume", dir.Path("data.raw"), 8 << 20, log.log()));
  struct stat st;
  ASSERT_EQ(stat(dir.Path("data.raw").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8 << 20);
  // The partial file must be gone once the disk has its full 8 MiB.
  EXPECT_NE(stat(dir.Path("data.raw.partial").c_str(), &st), 0);
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(log.Lines()[0],
            "disks: making this node's data volume, 8 MB at " + dir.Path("data.raw"));
  // How long the write took depends on the machine's load; only the shape is fixed.
  EXPECT_THAT(log.Lines()[1],
              MatchesRegex(R"(disks: the data volume is made \(([0-9]+m)?[0-9]+s\))"));
}

// Six calls but only four readings: the call at 59 s comes too soon after the first to ask again,
// and the one with an empty path has no folder to ask about.
TEST(DiskAlerter, OpensBelowTheReserveResolvesAt2560AndBetweenSaysNothing) {
  testing::ProbeNotifier n;
  testing::LogCapture log;
  int64_t free_mb = 2047;
  std::vector<std::string> asked;
  diskAlerter a([&](const std::string& d) {
    asked.push_back(d);
    return free_mb;
  });
  const auto ctx = base::Context::Background();
  const base::Time t0{std::chrono::hours(1)};
  a.observe(ctx, &n, "alpha", "/pelmor/state.raw", t0, log.log());
  a.observe(ctx, &n, "alpha", "/pelmor/state.raw", t0 + std::chrono::seconds(59), log.log());
  // 2100 lies between the two thresholds, above the 2048 of the reserve and below 2560, so the
  // open alert is neither repeated nor resolved.
  free_mb = 2100;
  a.observe(ctx, &n, "alpha", "/pelmor/state.raw", t0 + std::chrono::seconds(60), log.log());
  // 0 is the reader's value for "cannot be told", and no notice may come of it.
  free_mb = 0;
  a.observe(ctx, &n, "alpha", "/pelmor/state.raw", t0 + std::chrono::seconds(120), log.log());
  free_mb = 2560;
  a.observe(ctx, &n, "alpha", "/pelmor/state.raw", t0 + std::chrono::seconds(180), log.log());
  a.observe(ctx, &n, "alpha", "", t0 + std::chrono::hours(1), log.log());
  EXPECT_THAT(asked, ElementsAre("/pelmor", "/pelmor", "/pelmor", "/pelmor"));
  // Only the first reading, 2047, and the last, 2560, send anything. In decimal units they are the
  // 2.15 GB and 2.68 GB of the two texts.
  ASSERT_EQ(n.Got().size(), 2u);
  EXPECT_EQ(n.Got()[0].body,
            "machine alpha has 2.15 GB free on the disk holding its data (/pelmor). Pelmor keeps "
            "about 2 GB free for the computer's own system, so installing or updating apps, and "
            "the next Pelmor update, will be refused until there is more room. Your apps keep "
            "running. Free some space on that disk.");
  EXPECT_EQ(n.Got()[1].kind, "resolved");
  EXPECT_EQ(n.Got()[1].body,
            "machine alpha has 2.68 GB free again; installs and updates can go ahead.");
}

TEST(SmartAlerter, TheFirstCountIsTheBaseAndOnlyGrowthWarns) {
  testing::ProbeNotifier n;
  testing::LogCapture log;
  // Both callbacks are left empty because this test hands its readings straight to judge.
  smartAlerter a({}, {});
  const auto ctx = base::Context::Background();
  // The second device was not read, so its count of 9 must never lead to a notice.
  auto reading = [](int64_t errors) {
    return std::vector<SmartReading>{
        {.device = "/dev/sda", .read = true, .failing = false, .reason = "", .errors = errors},
        {.device = "/dev/sdb", .read = false, .failing = false, .reason = "", .errors = 9}};
  };
  a.judge(ctx, &n, "alpha", log.log(), reading(5));
  a.judge(ctx, &n, "alpha", log.log(), reading(5));
  EXPECT_TRUE(n.Got().empty());
  // Going from 5 to 6 gives the first notice. The next reading keeps the count at 6 but reports a
  // failing disk, which gives the second, critical one.
  a.judge(ctx, &n, "alpha", log.log(), reading(6));
  a.judge(ctx, &n, "alpha", log.log(),
          {{.device = "/dev/sda",
            .read = true,
            .failing = true,
            .reason = "SMART overall-health "
                      "FAILED",
            .errors = 6}});
  ASSERT_EQ(n.Got().size(), 2u);
  EXPECT_EQ(n.Got()[0].key, "disk-health:sda");
  EXPECT_EQ(n.Got()[0].body,
            "disk /dev/sda on machine alpha has recorded 6 bad sectors or media errors, up from "
            "5. A disk whose count keeps growing is wearing out: plan to replace it.");
  EXPECT_EQ(n.Got()[1].severity, "critical");
  EXPECT_THAT(n.Got()[1].body, HasSubstr("reports it is failing (SMART overall-health FAILED)"));
}

TEST(SmartAlerter, ReadsInItsOwnTaskOncePerHour) {
  testing::ProbeNotifier n;
  testing::LogCapture log;
  std::vector<std::string> lists;
  // Holds the reading open until the test releases it, so that the second observe is sure to find
  // it still in progress. The callback keeps its own copy of the shared future.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  smartAlerter a(
      [&](const std::string& dir) -> base::Result<std::vector<std::string>> {
        lists.push_back(dir);
        return std::vector<std::string>{"/dev/nvme0n1"};
      },
      [released](const base::Context&, const std::vector<std::string>& devices) {
        released.wait();
        return std::vector<SmartReading>{
            {.device = devices[0], .read = true, .failing = false, .reason = "", .errors = 0}};
      });
  const auto ctx = base::Context::Background();
  const base::Time t0{std::chrono::hours(1)};
  a.observe(ctx, &n, "alpha", "/pelmor/data.raw", t0, log.log());
  // Two hours later a new reading would be due by the clock; only the unfinished one prevents it.
  a.observe(ctx, &n, "alpha", "/pelmor/data.raw", t0 + std::chrono::hours(2), log.log());
  EXPECT_THAT(lists, ElementsAre("/pelmor"));  // one reading in progress: no second
  release.set_value();
  // The reading's task finishes when the machine lets it: poll until then, within a deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // observe is called again on each pass so that the finished reading can be taken up. The future
  // stays ready once set, so a further reading would not block either.
  while (n.Got().empty() && std::chrono::steady_clock::now() < deadline) {
    a.observe(ctx, &n, "alpha", "/pelmor/data.raw", t0 + std::chrono::hours(2), log.log());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A healthy disk with a count of 0 gives a single "resolved" notice although this alerter sent
  // no warning before it. The key uses the device name without "/dev/".
  ASSERT_EQ(n.Got().size(), 1u);
  EXPECT_EQ(n.Got()[0].key, "disk-health:nvme0n1");
  EXPECT_EQ(n.Got()[0].kind, "resolved");
}

}  // namespace
}  // namespace pelmor::host
