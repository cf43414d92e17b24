// Signals of a Home Assistant member with 200 custom integrations and 500 package files, read
// through the guest's executor (openat2 per file, one find over the packages).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "agent/guestagent/apps/hass_executor.h"
#include "agent/guestagent/core/executor.h"
#include "agent/hass/signals.h"
#include "testing/temp_dir.h"

namespace {

// Parents come first because ofstream creates no directories. The temporary stream closes at the
// end of its statement, so the data has left its buffer before put returns.
void put(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << data;
}

void BM_SignalsOfALargeMember(benchmark::State& state) {
  pelmor::testing::TempDir dir;
  const std::string config = dir.Path("member/config");
  put(config + "/configuration.yaml", std::string(20000, 'c'));
  for (const char* file : {"automations.yaml", "scripts.yaml", "scenes.yaml"}) {
    put(config + "/" + file, std::string(50000, 'a'));
  }
  put(config + "/.storage/core.config_entries", std::string(200000, 'e'));
  for (int i = 0; i < 200; ++i) {
    put(config + "/custom_components/c" + std::to_string(i) + "/manifest.json",
        R"({"name":"Custom","version":"1.0.0"})");
  }
  // The modulo spreads the files over 20 folders of 25 each, and the folder names contain a space.
  for (int i = 0; i < 500; ++i) {
    put(config + "/packages/group " + std::to_string(i % 20) + "/p" + std::to_string(i) + ".yaml",
        std::string(2000, 'p'));
  }
  pelmor::guestagent::OsExecutor os;
  pelmor::guestagent::internal::HassExecutor executor(os);
  const pelmor::base::Context ctx = pelmor::base::Context::Background();
  for (auto _ : state) {
    pelmor::hass::Snapshot snapshot =
        pelmor::hass::Signals(ctx, executor, dir.Path("member"), "config");
    // One configuration.yaml, three other YAML files, one config_entries, 200 manifests and 500
    // package files make 705. Without this check a snapshot that missed files would pass as a
    // faster run. Changing the files above means changing this sum.
    if (snapshot.size() != 705) state.SkipWithError("the snapshot lacks files");
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_SignalsOfALargeMember)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
