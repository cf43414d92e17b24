// One converge's preparation of the broker, Mealie and the Files app through the guest agent's
// own executor (real files, real mkdir/chown/chmod/mv). The run folder is on a tmpfs, as the
// guest's /run is; the state folder on disk, as the flock's volume is.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "agent/files/prepare.h"
#include "agent/guestagent/apps/adapter_executor.h"
#include "agent/mealie/prepare.h"
#include "agent/mosquitto/prepare.h"
#include "testing/temp_dir.h"

namespace pelmor {
namespace {

manifest::Manifest named(std::string name) {
  manifest::Manifest m;
  m.name = std::move(name);
  return m;
}

void BM_PrepareBrokerMealieFiles(benchmark::State& state) {
  testing::TempDir dir;
  char run[] = "/dev/shm/pelmor-bench-XXXXXX";
  if (::mkdtemp(run) == nullptr) {
    state.SkipWithError("no tmpfs at /dev/shm");
    return;
  }
  const apps::AdapterFolders folders{run, dir.Path("state")};
  guestagent::OsExecutor os;
  guestagent::internal::AdapterExecutor executor(os);
  const base::Context ctx = base::Context::Background();
  const manifest::Manifest broker = named("mosquitto"), mealie = named("mealie"),
                           files = named("files");
  for (auto _ : state) {
    bool ok = mosquitto::Prepare(ctx, executor, broker, folders).has_value() &&
              mealie::Prepare(ctx, executor, mealie, folders).has_value() &&
              files::Prepare(ctx, executor, files, folders).has_value();
    if (!ok) state.SkipWithError("a preparation failed");
  }
  std::filesystem::remove_all(run);
}
BENCHMARK(BM_PrepareBrokerMealieFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace pelmor

BENCHMARK_MAIN();
