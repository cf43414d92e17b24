// The dashboard's per-page costs: one read of the household's zone, and the devices page over a
// 100-device registry rendered in process (without the socket).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json.h"
#include "dashboard/sessions.h"
#include "dashboard/test_support.h"
#include "dashboard/tokens.h"
#include "dashboard/zone.h"

namespace pelmor::dashboard {
namespace {

void BM_Zone(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Zone("/usr/share/zoneinfo/Europe/Berlin"));
}
BENCHMARK(BM_Zone);

void BM_DevicesPage(benchmark::State& state) {
  test::TestDashboard d;
  Registry registry;
  std::string token;
  for (int i = 0; i < 100; ++i) {
    token = *NewSecret();
    registry.devices.push_back(Device{fmt::format("{:016x}", i), HashToken(token), d.agent, d.now});
  }
  d.dir.WriteFile("state/devices.json", *base::EncodeJsonIndent(registry));
  const std::string cookie = "pelmor_session=" + token;
  for (auto _ : state) {
    http::Response r = d.Get("/devices", cookie);
    if (r.status != 200) state.SkipWithError("not signed in");
    benchmark::DoNotOptimize(r.body);
  }
}
BENCHMARK(BM_DevicesPage)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pelmor::dashboard

BENCHMARK_MAIN();
