/*
 * Checks how times are cut to windows and how readings are gathered, listed, pruned and bounded.
 * Readings go in at fixed UTC times and are read back through snapshots, whose order the tests
 * rely on when they index rows. The last test also captures the log, since dropping a window must
 * be reported.
 */
#include "agent/host/metrics_aggregator.h"

#include <gtest/gtest.h>

#include "base/rfc3339.h"
#include "testing/log_capture.h"

namespace pelmor::host {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

base::Time At(std::string_view text) { return *base::ParseRFC3339(text); }

telemetry::NodeResources Reading(int64_t vol, double load) {
  telemetry::NodeResources r;
  r.volume_used_kb = vol;
  r.load1 = load;
  return r;
}

// Expected starts are Go's time.Truncate for the same instants: counted from year 1, which for
// windows that do not divide a day differs from counting from the Unix epoch.
TEST(TruncateTime, CountsWindowsFromYearOne) {
  struct Case {
    base::Duration window;
    std::string want;
  } cases[] = {
      {hours(1), "2026-12-26T10:00:00Z"},
      {hours(7), "2026-12-26T06:00:00Z"},
      {minutes(90), "2026-12-26T10:30:00Z"},
      {minutes(7), "2026-12-26T10:54:00Z"},
  };
  // The 7 h and 7 min rows tell the two origins apart: counted from the Unix epoch they would
  // start at 08:00 and 10:55. The hour and the 90 minutes divide a day, so both origins agree on
  // them.
  for (const Case& c : cases) {
    EXPECT_EQ(base::FormatRFC3339(internal::truncateTime(At("2026-12-26T10:59:59Z"), c.window)),
              c.want);
  }
}

TEST(MetricsAggregator, WindowsSplitOnTheHourAndAnUploadPrunesAllButTheCurrentOne) {
  MetricsAggregator agg(hours(1));
  auto a = Reading(100, 0.5), b = Reading(300, 1.5), c = Reading(200, 0);
  // One second before the hour, so this reading and the next fall in different windows.
  agg.add(At("2026-12-26T10:59:59Z"), &a);
  agg.add(At("2026-12-26T11:00:00Z"), &b);
  agg.add(At("2026-12-26T11:00:20Z"), &c);
  auto snap = agg.snapshot();
  ASSERT_EQ(snap.size(), 4u);
  // Time order, then name order.
  EXPECT_EQ(snap[0].metric, "load1");
  EXPECT_EQ(base::FormatRFC3339(snap[0].period_start), "2026-12-26T10:00:00Z");
  EXPECT_EQ(snap[1].metric, "volume_used_kb");
  EXPECT_EQ(snap[2].metric, "load1");
  EXPECT_EQ(base::FormatRFC3339(snap[2].period_start), "2026-12-26T11:00:00Z");
  EXPECT_EQ(snap[2].samples, 1);  // the zero load of `c` is no sample
  const api::MetricAggregate& vol = snap[3];
  EXPECT_EQ(vol.metric, "volume_used_kb");
  EXPECT_EQ(vol.min, 200);
  EXPECT_EQ(vol.max, 300);
  // (300 + 200) / 2; the 100 of the earlier window must not be mixed in.
  EXPECT_EQ(vol.avg, 250);
  EXPECT_EQ(vol.samples, 2);

  // Only the window that holds this time is kept, with its two metrics.
  agg.prune(At("2026-12-26T11:00:30Z"));
  snap = agg.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(base::FormatRFC3339(snap[0].period_start), "2026-12-26T11:00:00Z");
}

TEST(MetricsAggregator, ZeroFiguresAddNothingNotEvenAWindow) {
  // Zero is replaced by one hour, so the empty result below comes from the readings and not from
  // the window.
  MetricsAggregator agg(base::Duration::zero());
  auto zero = Reading(0, 0);
  agg.add(At("2026-12-26T10:00:00Z"), &zero);
  agg.add(At("2026-12-26T10:00:00Z"), nullptr);
  EXPECT_EQ(agg.buckets(), 0u);
  EXPECT_TRUE(agg.snapshot().empty());
}

TEST(MetricsAggregator, TheFortyNinthWindowDropsTheOldestAndSaysSo) {
  testing::LogCapture log;
  MetricsAggregator agg(hours(1), log.log());
  auto r = Reading(1, 0);
  const base::Time first = At("2026-12-24T00:00:00Z");
  // Fills the windows from the 24th at 00:00 to the 25th at 23:00. The extra 5 s show that the
  // keys are window starts and not reading times.
  for (int i = 0; i < 48; ++i) agg.add(first + hours(i) + seconds(5), &r);
  EXPECT_EQ(agg.buckets(), 48u);
  EXPECT_TRUE(log.Lines().empty());
  // Opens the window of the 26th at 00:00, the 49th, which pushes out the first.
  agg.add(first + hours(48), &r);
  EXPECT_EQ(agg.buckets(), 48u);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "metrics: dropped oldest aggregate bucket 2026-12-24T00:00:00Z "
                             "(cloud unreachable past 48 buckets)"});
  EXPECT_EQ(base::FormatRFC3339(agg.snapshot().front().period_start), "2026-12-24T01:00:00Z");
}

}  // namespace
}  // namespace pelmor::host
