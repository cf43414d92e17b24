// routes::Parse of a 500-app table, the size a busy node's proxy rereads. Compared by hand with
// Go 1.19's json.Decoder (DisallowUnknownFields) on the same bytes: bench/routes_parse.go.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string_view>

#include "shared/routes/table.h"

namespace {

std::string Table500() {
  pelmor::routes::Table table;
  for (int i = 0; i < 500; ++i) {
    std::string name = fmt::format("app-{}", i);
    table.apps.push_back({.name = name,
                          .hosts = {"pelmor-oak-" + name + ".local", "pelmor-" + name + ".local",
                                    name + ".oak.nesk.pelmor.net"},
                          .address = fmt::format("10.{}.{}.{}", i / 250, i % 250, 2 + i % 200),
                          .health = "http://:8080/health",
                          .routes = {{"name", "http://:8080"}},
                          .ports = {8080},
                          .announce = {{"pelmor-oak-" + name, "_http._tcp", 8080}},
                          .gate = "/run/pelmor/" + name + "/gate.key",
                          .gate_header = "X-Gate"});
  }
  return *table.Marshal();
}

void BM_Parse500(benchmark::State& state) {
  const std::string text = Table500();
  for (auto _ : state) {
    auto table = pelmor::routes::Parse(text);
    if (!table) state.SkipWithError(table.error().message().c_str());
    benchmark::DoNotOptimize(table);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse500);

}  // namespace

// `--table` prints the benchmarked table, for the Go side to read the same bytes.
int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--table") {
    fmt::print("{}", Table500());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
