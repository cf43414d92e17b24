/*
 * Checks when a guest's memory grows, how far it may grow and which alerts follow, using made-up
 * times and lambdas that stand for the guest's size and growth calls. The decision tests feed one
 * memoryGrower tick by tick; its timers carry over between calls, so the order of the ticks
 * matters. The last test runs the whole step, where a decision leads to a growth, a log line and
 * an alert.
 */
#include "agent/host/machine/memory_growth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/probe_notifier.h"

namespace pelmor::host {
namespace {

using std::chrono::seconds;

const base::SteadyTime kT0{std::chrono::hours(10)};

telemetry::NodeResources reading(int64_t total_kb, int64_t available_kb, double psi) {
  telemetry::NodeResources r;
  r.mem_total_kb = total_kb;
  r.mem_available_kb = available_kb;
  r.mem_psi_some60 = psi;
  return r;
}

// Feeds `r` every 10 s from kT0 and answers when the grower first said yes (seconds after
// kT0), or -1 within `for_s`.
int firstGrowth(memoryGrower& g, const telemetry::NodeResources& r, int for_s, int from_s = 0) {
  // Calls once a second, both ends included, so the answer is exact to the second. The grower
  // keeps its state, so a later call with a higher `from_s` continues the same run.
  for (int t = from_s; t <= for_s; t += 1) {
    if (g.decide(kT0 + seconds(t), &r)) return t;
  }
  return -1;
}

TEST(MemoryDecide, FloorsTimesAndPressure) {
  struct Case {
    std::string name;
    telemetry::NodeResources r;
    int want;  // seconds to the first growth within 400 s, -1 for none
  };
  // The larger of the two floors applies: 15 % of 1,000,000 kB is 150,000, so 262,144 kB (256 MiB)
  // decides, while 15 % of 4,000,000 is 600,000 and decides itself. Each limit is probed on both
  // sides, since equality counts as enough memory or no pressure.
  const std::vector<Case> cases = {
      {"the 256 MiB floor of a small guest", reading(1'000'000, 262143, 0), 300},
      {"at the floor is not low", reading(1'000'000, 262144, 0), -1},
      {"15 % of a large guest", reading(4'000'000, 599'999, 0), 300},
      {"15 % exactly is not low", reading(4'000'000, 600'000, 0), -1},
      {"pressure of exactly 10.0 is none", reading(4'000'000, 4'000'000, 10.0), -1},
      {"10.1 for 60 s grows", reading(4'000'000, 4'000'000, 10.1), 60},
  };
  for (const Case& c : cases) {
    memoryGrower g;
    EXPECT_EQ(firstGrowth(g, c.r, 400), c.want) << c.name;
  }
}

TEST(MemoryDecide, A299SecondRunAFailedReadingAndTheCooldown) {
  memoryGrower g;
  const auto low = reading(1'000'000, 100'000, 0);
  EXPECT_EQ(firstGrowth(g, low, 299), -1);
  EXPECT_FALSE(g.decide(kT0 + seconds(299), nullptr));  // a failed reading clears the timers
  // The low run starts afresh at 300, so at 598 it is only 298 s long.
  EXPECT_EQ(firstGrowth(g, low, 598, 300), -1);
  // Exactly 300 s after the restart at 300.
  EXPECT_TRUE(g.decide(kT0 + seconds(600), &low));
  // However short the guest stays, decisions are 300 s apart; the pressure timer ran meanwhile.
  const auto pressed = reading(1'000'000, 100'000, 50);
  // Pressure from 601 would be enough at 661, but the growth at 600 holds the next one back until
  // 900.
  EXPECT_EQ(firstGrowth(g, pressed, 1000, 601), 900);
}

// The ceiling is the host's RAM less 2048 MB. On a 4096 MB host that is 2048, and 1600 + 512 =
// 2112 would pass it, so nothing is added.
TEST(GrowGuestMemory, TheCeilingOfA4096MBPCWithAGuestAt1600) {
  int adds = 0;
  MemorySize size = [](const base::Context&) { return base::Result<int64_t>(1600); };
  MemoryAdd add = [&](const base::Context&) {
    ++adds;
    return base::Status{};
  };
  int64_t current = 0;
  base::Result<int64_t> got =
      growGuestMemory(base::Context::Background(), 4096, size, add, &current);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrMemoryCeiling));
  // The size read is handed out even though the growth was refused.
  EXPECT_EQ(current, 1600);
  EXPECT_EQ(adds, 0);
  // The ceiling is now 6144. `size` still answers 1600, so the 2112 comes from adding the step to
  // the size read before it.
  EXPECT_EQ(*growGuestMemory(base::Context::Background(), 8192, size, add), 2112);
  EXPECT_EQ(adds, 1);
  EXPECT_EQ(memoryCeilingMB(2048), 0);
  // 1600 is only twice the boot size, below the 2.5 times that warns; the last argument alone
  // brings the ceiling alert.
  EXPECT_EQ(memoryAlert("alpha", 1600, 800, 2048, true).body,
            "the VM on machine alpha has grown to 1600 MB, the most this host can give it (2048 "
            "MB of RAM are kept for the host itself), and it still needs more. Its apps will start "
            "failing or being restarted for lack of memory. Restarting the VM returns what it "
            "grew; if this comes back, one of its apps needs more memory than this machine has.");
}

TEST(GrowGuestMemory, ToATargetAndAboveTheCeilingWhenAlreadyHeld) {
  int64_t mb = 1024;
  MemorySize size = [&](const base::Context&) { return base::Result<int64_t>(mb); };
  MemoryAdd add = [&](const base::Context&) {
    mb += 512;
    return base::Status{};
  };
  // Whole steps of 512 run until the target is reached: 1024, 1536, 2048, so the guest may end
  // above the 2000 asked for.
  ASSERT_TRUE(growGuestMemoryTo(base::Context::Background(), 2000, 16384, size, add));
  EXPECT_EQ(mb, 2048);
  // The guest already sits at the ceiling of 2048, so the first further step is refused.
  base::Status above = growGuestMemoryTo(base::Context::Background(), 3000, 4096, size, add);
  ASSERT_FALSE(above);
  EXPECT_TRUE(above.error().Is(kErrMemoryCeiling));
  // 3072 is above the ceiling but already covers the target, so no step is needed and the call
  // succeeds.
  mb = 3072;
  EXPECT_TRUE(growGuestMemoryTo(base::Context::Background(), 3000, 4096, size, add));
}

TEST(MemoryAlert, TwoAndAHalfTimesTheBootSize) {
  const notify::Alert warn = memoryAlert("alpha", 2000, 800, 6144, false);
  EXPECT_EQ(warn.severity, "warning");
  EXPECT_EQ(warn.body,
            "the VM on machine alpha has grown to 2000 MB, 2.5 times the 800 MB it started with. "
            "An app is probably leaking, or needs more than it declares. The VM can keep growing "
            "to 6144 MB; restarting it returns the memory.");
  // The limit is 800 * 2.5 = 2000, and 2000 itself warns; one MB less resolves.
  const notify::Alert ok = memoryAlert("alpha", 1999, 800, 6144, false);
  EXPECT_EQ(ok.kind, "resolved");
  EXPECT_EQ(ok.body, "the VM on machine alpha is back at an ordinary size.");
}

TEST(MemoryStep, AGrowthRaisesAndLogsAndTheSizeCheckResolves) {
  testing::ProbeNotifier n;
  testing::LogCapture log;
  // One step of 512 takes this to 2048, past the warning limit of 2000 for a boot size of 800.
  int64_t mb = 1536;
  int size_reads = 0;
  memoryStep step(
      [&](const base::Context&) {
        ++size_reads;
        return base::Result<int64_t>(mb);
      },
      [&](const base::Context&) {
        mb += 512;
        return base::Status{};
      },
      [] { return int64_t{16384}; });
  Config cfg;
  cfg.node = "alpha";
  cfg.memory_mb = 800;
  const auto ctx = base::Context::Background();
  const auto low = reading(1'000'000, 100'000, 12.5);
  // Pressure of 12.5 needs 60 s, so only the tick at 60 grows; low memory alone would need 300 s.
  // The log's figures are kB divided by 1024 and cut: 100,000 gives 97 and 1,000,000 gives 976.
  for (int t = 0; t <= 60; t += 10) {
    step.run(cfg, ctx, &n, log.log(), kT0 + seconds(t), &low, &low);
  }
  EXPECT_THAT(log.Lines(), ::testing::ElementsAre("memory: grew the guest to 2048 MB: available "
                                                  "was 97 MB of 976, pressure 12.5%"));
  // The first tick, with no growth decided, checked the size at once: ordinary, resolved.
  ASSERT_EQ(n.Got().size(), 2u);
  EXPECT_EQ(n.Got()[0].kind, "resolved");
  EXPECT_EQ(n.Got()[1].severity, "warning");  // 2048 is not below 2000
  // One read for the size check at 0 and one for the growth at 60; the ticks between them read
  // nothing.
  EXPECT_EQ(size_reads, 2);
  mb = 1536;
  step.run(cfg, ctx, &n, log.log(), kT0 + seconds(70), nullptr, &low);
  step.run(cfg, ctx, &n, log.log(), kT0 + seconds(299), nullptr, &low);  // within 5 minutes
  EXPECT_EQ(size_reads, 2);
  // The interval counts from the check at 0, not from the growth at 60, which would have put this
  // one off to 360. The 1536 MB it reads is below 2000, hence the resolved alert.
  step.run(cfg, ctx, &n, log.log(), kT0 + seconds(300), nullptr, &low);
  EXPECT_EQ(size_reads, 3);
  ASSERT_EQ(n.Got().size(), 3u);
  EXPECT_EQ(n.Got()[2].kind, "resolved");
}

}  // namespace
}  // namespace pelmor::host
