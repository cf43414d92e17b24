// The host CPU of one observe tick: the loop's own work (status, resources, telemetry file,
// metrics, controller report in its task) against an in-process guest and controller that
// answer at once, on a fake clock that the benchmark moves one period per iteration.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "agent/host/core_kinds.h"
#include "agent/host/doors/dispatch.h"
#include "agent/host/observe.h"
#include "agent/host/observe_test_guest.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace pelmor {
namespace {

using std::chrono::seconds;

// Answers without waiting, so the figures hold no network time. Report returns an empty list,
// which gives the dispatcher no directive to carry out, and Register fails because a call to it
// would mean the loop had changed.
class Cloud : public host::CloudClient {
 public:
  base::Result<api::Assignment> Register(const base::Context&, const api::NodeInfo&) override {
    return base::Fail(base::Error("the observe loop never registers"));
  }
  base::Result<std::vector<api::Directive>> Report(const base::Context&,
                                                   const api::ReportRequest&) override {
    return std::vector<api::Directive>{};
  }
  base::Status ReportMetrics(const base::Context&, const std::string&,
                             const std::vector<api::MetricAggregate>&) override {
    return {};
  }
};

// Counts status lines, one per tick.
class TickCount {
 public:
  base::Logf log() {
    // Lines with another prefix are ignored, so extra logging doesn't count as a tick. The
    // callback keeps a pointer to this object, which must therefore outlive the loop that logs
    // through it.
    return base::Logf([this](std::string_view line) {
      if (!line.starts_with("status ")) return;
      std::lock_guard lock(mu_);
      ++ticks_;
      cv_.notify_all();
    });
  }
  // Takes the total since the start, not a number of further ticks. The count only grows and is
  // tested under the lock, so a tick that came before the call isn't missed.
  void WaitFor(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ticks_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int ticks_ = 0;
};

void BM_ObserveTick(benchmark::State& state) {
  testing::TempDir dir;
  testing::FakeClock clock;
  host::Config cfg;
  cfg.node = "n1";
  cfg.role = "primary";
  // Must equal the step that the measured loop advances the clock by, or an iteration no longer
  // stands for one period.
  cfg.status_every = seconds(5);
  cfg.vip_dev = "eth1";
  cfg.resource.name = "pelmor";
  for (const char* app : {"mealie", "files", "home-assistant"}) {
    host::AppSpec a;
    a.name = app;
    a.manifest = std::string("sha256:") + app;
    a.unit = std::string("pelmor-app-") + app + ".service";
    a.data_dir = std::string("/vol/") + app;
    cfg.apps.push_back(a);
  }
  cfg.telemetry_path = dir.Path("telemetry.json");  // a reading and a file on every tick
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto writer = host::newTelemetryWriter(cfg, ctx, base::Logf::Discard());
  host::MetricsAggregator agg(std::chrono::hours(1));
  Cloud cloud;
  base::Wake ready;
  // The same wake goes to the local requests and to the loop's arguments, so the Notify in the
  // measured loop reaches observe.
  host::LocalRequests local(&ready);
  std::vector<api::DirectiveOutcome> pending;
  host::Dispatcher dsp = host::coreDispatcher(nullptr, base::Logf::Discard());
  // Several members point at locals of this function, so those must stay alive until the loop has
  // returned.
  host::ObserveArgs args{.dsp = dsp,
                         .local = local,
                         .ready = ready,
                         .pending = pending,
                         .rep = &cloud,
                         .agg = &agg,
                         .telemetry = writer.get(),
                         .tenant = "household",
                         .new_pass_certs = {},
                         .clock = &clock};
  TickCount ticks;
  auto guest = std::make_shared<host::FakeObservedGuest>();
  guest->cluster = {true, true, 1, true, true, {{"peer", 1, true, "Secondary", true, true}}};
  guest->vip = "192.168.1.40/24";
  guest->bundle = "2026.12.1";
  // Filled before the loop's thread starts, so these writes need no lock. The sizes are in KiB: 1
  // << 20 is 1 GiB, so the guest has half of its 2 GiB of memory available.
  telemetry::NodeResources& r = guest->reading;
  r.load1 = 0.42;
  r.volume_used_kb = 1 << 20;
  r.mem_total_kb = 2 << 20;
  r.mem_available_kb = 1 << 20;
  for (const host::AppSpec& a : cfg.apps) r.payloads.push_back({a.name, 200000, 40, 0});
  r.kernel_errors = {"EXT4-fs warning: mounting fs with errors"};
  // Runs on a thread of its own, since observe returns only once it is stopped. The context is
  // copied, while the configuration, guest and arguments are used by reference.
  auto loop = std::async(std::launch::async, [&, ctx = ctx] {
    return host::observe(cfg, ctx, guest, nullptr, args, ticks.log());
  });
  // The first tick comes without moving the clock. Waiting for it keeps the start-up out of the
  // timing and makes n = 1 agree with the count.
  ticks.WaitFor(1);
  int n = 1;
  for (auto _ : state) {
    // The clock moves before the wake: woken first, the loop could look at the old time, find no
    // tick due and go back to sleep. The iteration ends at the status line, so tasks still running
    // then add their CPU time to the next one.
    clock.Advance(seconds(5));
    ready.Notify();
    ticks.WaitFor(++n);
  }
  // Cancel has to come first, as get waits for observe to return. After get the loop no longer
  // uses the locals it refers to.
  cancel();
  loop.get();
}
// Process CPU: the loop's thread, the report and upload tasks and the telemetry writer.
BENCHMARK(BM_ObserveTick)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pelmor

BENCHMARK_MAIN();
