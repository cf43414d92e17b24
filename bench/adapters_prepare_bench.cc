// One converge's preparation of the broker, Mealie and the Files app through the guest agent's
// own executor (real files, real mkdir/chown/chmod/mv), into a scratch run and state folder.
#include <benchmark/benchmark.h>

#include "agent/files/prepare.h"
#include "agent/guestagent/adapter_executor.h"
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
  const apps::AdapterFolders folders{dir.Path("run"), dir.Path("state")};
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
}
BENCHMARK(BM_PrepareBrokerMealieFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace pelmor

BENCHMARK_MAIN();
