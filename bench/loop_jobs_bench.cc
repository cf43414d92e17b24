// One observe tick's share of the alerters and upkeep when nothing is due: what the loop adds to
// every tick of a serving node with a few apps.
#include <benchmark/benchmark.h>

#include "agent/host/alerts/alert_store.h"
#include "agent/host/loop_jobs.h"
#include "agent/host/apps/upkeep.h"
#include "testing/fake_clock.h"
#include "testing/host/fake_power_readings.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

// A guest that is never asked anything when nothing is due; every call would be a finding.
class IdleGuest final : public memberTaker, public recorderChecker, public filesTicker {
 public:
  // Aborting ends the whole process, so a benchmark that finishes has shown that no tick reached
  // this call or its siblings below.
  base::Result<std::string> AppInstalled(const base::Context&, std::string_view) override {
    std::abort();
  }
  base::Result<std::vector<manifest::SnapshotEntry>> Members(const base::Context&,
                                                             std::string_view) override {
    std::abort();
  }
  base::Result<guestagent::QuiescedResult> QuiescedSnapshot(const base::Context&, std::string_view,
                                                            std::string_view, std::string_view,
                                                            std::string_view) override {
    std::abort();
  }
  base::Status Snapshot(const base::Context&, std::string_view, std::string_view,
                        std::string_view) override {
    std::abort();
  }
  // The support queries answer true, so a lack of support can't be the reason why a tick leaves
  // the guest alone.
  bool SupportsMembers() const override { return true; }
  bool SupportsQuiescedSnapshot() const override { return true; }
  bool SupportsSnapshotMember() const override { return true; }
  base::Result<bool> HassDBCheck(const base::Context&) override { std::abort(); }
  base::Result<guestagent::hass::DBCheckState> HassDBCheckResult(const base::Context&) override {
    std::abort();
  }
  base::Status HassDBRestore(const base::Context&, std::string_view) override { std::abort(); }
  base::Result<bool> FilesTick(const base::Context&) override { std::abort(); }
  base::Result<guestagent::FilesTickState> FilesTickResult(const base::Context&) override {
    std::abort();
  }
  bool SupportsFilesTick() const override { return true; }
};

// Times one tick's calls over state prepared so that nothing is due. Nothing here advances the
// fake clock, so the iterations all run at the same instant.
void BM_TickWithNothingDue(benchmark::State& state) {
  testing::TempDir dir;
  testing::FakeClock clock(tz::LoadLocation("Europe/Helsinki")->Date(2024, 5, 2, 12, 0));
  AlertStore store(dir.Path("alerts.json"), nullptr, base::Logf::Discard(), clock);
  Config cfg;
  cfg.node = "alpha";
  // These are only paths in the temporary folder; the benchmark creates no files at them.
  cfg.state_disk = dir.Path("state.raw");
  cfg.data_disk = dir.Path("data.raw");
  cfg.qmp_sock = dir.Path("qmp.sock");
  for (const char* name : {"home-assistant", "paperless", "immich", "mealie", "jellyfin"}) {
    AppSpec app;
    app.name = name;
    cfg.apps.push_back(app);
  }
  testing::FakePowerReadings power;
  // The deps below hold a pointer to this object, so it is declared before jobs and outlives it.
  sleepAlerter sleep(power, tz::UTC());
  // The readers return constants, such as 50000 MB free, so these readings cost no system call or
  // child process in the timed loop.
  LoopJobsDeps deps{.readers = {.disk_free_mb = [](const std::string&) { return int64_t{50000}; },
                                .data_disks = {},
                                .read_smart = {},
                                .mem_total_mb = [] { return int64_t{16384}; },
                                .ntp_synced = [](const base::Context&) { return "yes"; }},
                    .redundancy = nullptr,
                    .sleep = &sleep};
  const base::Logf logf = base::Logf::Discard();
  loopJobs jobs(cfg, &store, logf, nullptr, deps);
  IdleGuest guest;
  clockSampler sampler;
  // Each configured app gets a newest sample dated now, so its age is zero. An app left out of
  // this map would have no such date to hold its next snapshot back.
  for (const AppSpec& app : cfg.apps) sampler.newest[app.name] = clock.Now();
  dbChecker checker{.loc = *tz::LoadLocation("Europe/Helsinki"), .done = "", .waiting = {}};
  // The last files tick is also dated now, with none waiting, so no time has passed since it.
  filesTickScheduler files{.last = clock.Now(), .waiting = false};
  NodeSnapshot snap;
  // The node is primary in a quorate cluster, so the calls below are measured for a node that
  // serves.
  snap.cluster.primary = snap.cluster.quorate = true;
  // The status lists the same names as the configuration, each running and healthy, so no app is
  // missing or down for the alerters.
  for (const AppSpec& app : cfg.apps) {
    snap.status.apps.push_back(
        {.name = app.name, .manifest = "m", .state = "running", .health = "healthy"});
  }
  telemetry::NodeResources reading;
  // Three of four million kB are available, or 75 percent, so memory is far from short.
  reading.mem_total_kb = 4'000'000;
  reading.mem_available_kb = 3'000'000;
  const auto ctx = base::Context::Background();
  // The first tick does each alerter's first reading; the rest find nothing due.
  jobs.alerters(ctx, snap, clock.Now());
  jobs.memory(ctx, clock.SteadyNow(), &reading, &reading);
  for (auto _ : state) {
    // This call and the next two take the guest. If one of them found work due and asked the guest
    // for it, IdleGuest would abort the run.
    consider(cfg, ctx, guest, sampler, true, clock.Now(), logf);
    checkRecorder(cfg, ctx, guest, checker, true, clock.Now(), &store, logf);
    tickFiles(cfg, ctx, guest, files, true, clock.Now(), &store, logf);
    // Unlike the call before the loop, this passes null first. The second argument is the same
    // reading each time, so memory use never appears to change between ticks.
    jobs.memory(ctx, clock.SteadyNow(), nullptr, &reading);
    jobs.alerters(ctx, snap, clock.Now());
  }
}
BENCHMARK(BM_TickWithNothingDue);

}  // namespace
}  // namespace pelmor::host

BENCHMARK_MAIN();
