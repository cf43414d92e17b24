// The doctor's live rows against the disk-health tool they wait on: GatherLive reads free space,
// the clock and the data disks, then runs smartctl once per disk, so it should cost little more
// than one smartctl run of the same disk. Both wait on a child, so iterations count wall time.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "agent/reportcard/host_reader.h"
#include "agent/reportcard/linux_host_reader.h"
#include "agent/reportcard/live.h"
#include "base/process.h"

namespace pelmor::reportcard {
namespace {

// The folder measured: PELMOR_DATA_DIR, else /var/lib.
std::string folder() {
  const char* dir = std::getenv("PELMOR_DATA_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/var/lib";
}

void BM_SmartctlOnce(benchmark::State& state) {
  base::Result<std::vector<std::string>> disks =
      ThisHost({.data_folder = folder()})->DataDisks(folder());
  if (!disks || disks->empty()) {
    state.SkipWithError("the folder is on no block device");
    return;
  }
  for (auto _ : state) {
    base::RunResult run = base::Run(base::Context::Background(),
                                    {kSmartctl, "-j", "-H", "-A", "-n", "standby", disks->front()});
    benchmark::DoNotOptimize(run.output);
  }
}
BENCHMARK(BM_SmartctlOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GatherLive(benchmark::State& state) {
  std::unique_ptr<HostReader> reader = ThisHost({.data_folder = folder()});
  for (auto _ : state) {
    LiveFacts facts = GatherLive(base::Context::Background(), *reader);
    benchmark::DoNotOptimize(facts);
  }
}
BENCHMARK(BM_GatherLive)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace pelmor::reportcard

BENCHMARK_MAIN();
