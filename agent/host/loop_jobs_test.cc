/*
 * Runs loopJobs with a mix of present and absent readers and checks the exact order of the alerts
 * that reach the notifier. Two alerter ticks one second apart are followed by a long memory
 * shortage and a periodic call without a guest, neither of which may add an alert.
 */
#include "agent/host/loop_jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/host/fake_power_readings.h"
#include "testing/log_capture.h"
#include "testing/probe_notifier.h"

namespace pelmor::host {
namespace {

using std::chrono::seconds;

TEST(LoopJobs, EachAlerterGetsTheTicksFactsAndAbsentReadersSayNothing) {
  testing::ProbeNotifier n;
  testing::LogCapture log;
  testing::FakePowerReadings power;
  sleepAlerter sleep(power, tz::UTC());
  Config cfg;
  cfg.node = "alpha";
  cfg.resource.peers.resize(2);
  cfg.state_disk = "/pelmor/state.raw";
  // Not empty on purpose: the memory step would also stay out for an empty socket path, and here
  // it has to be the absent mem_total_mb reader that stops it.
  cfg.qmp_sock = "/nonexistent/qmp.sock";
  auto redundancy = newRedundancyAlerter(cfg, &n, log.log());
  int ntp_reads = 0;
  LoopJobsDeps deps{.readers = {.disk_free_mb = [](const std::string&) { return int64_t{1000}; },
                                .data_disks = {},
                                .read_smart = {},
                                .mem_total_mb = {},
                                .ntp_synced =
                                    [&](const base::Context&) {
                                      ++ntp_reads;
                                      return std::string("yes");
                                    }},
                    .redundancy = redundancy.get(),
                    .sleep = &sleep};
  loopJobs jobs(cfg, &n, log.log(), nullptr, deps);
  NodeSnapshot snap;
  snap.cluster.primary = snap.cluster.quorate = true;
  snap.cluster.connected = 1;
  snap.status.apps = {
      {.name = "paperless", .manifest = "m", .state = "running", .health = "healthy"}};
  const auto ctx = base::Context::Background();
  const base::Time t0{std::chrono::hours(100)};
  jobs.alerters(ctx, snap, t0);
  jobs.alerters(ctx, snap, t0 + seconds(1));
  // No reading of the PC's memory: the memory step stays out (no false ceiling alert).
  telemetry::NodeResources low;
  low.mem_total_kb = 1'000'000;
  low.mem_available_kb = 1;
  low.mem_psi_some60 = 90;
  // Holds the shortage for 400 s in 10 s steps, with 1 kB of 1,000,000 available.
  for (int t = 0; t <= 400; t += 10) {
    jobs.memory(ctx, base::SteadyTime{} + seconds(t), &low, &low);
  }
  jobs.periodic(ctx, true, base::RealClock());  // no guest: nothing
  std::vector<std::string> keys;
  for (const notify::Alert& a : n.Got()) keys.push_back(a.key + " " + a.kind);
  // The first four come from the first tick, in the order alerters calls its parts. One second
  // later redundancy and the app report again, while clock and disk do not. SMART is silent
  // because data_disk is not set.
  EXPECT_THAT(keys, ::testing::ElementsAre("redundancy resolved", "clock resolved",
                                           "app:paperless resolved", "disk open",
                                           "redundancy resolved", "app:paperless resolved"));
  // The second tick comes too soon for another reading of the time sync state.
  EXPECT_EQ(ntp_reads, 1);
}

}  // namespace
}  // namespace pelmor::host
