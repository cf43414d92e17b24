// The network seam's questions against one spawn of `ip -j link show`, in the namespace that
// nic_bench.sh builds (20 links, "Pelmor bridge" with a member, a gateway in the neighbour
// table). Run it through that script.
#include <benchmark/benchmark.h>

#include "agent/nic/fingerprint.h"
#include "agent/nic/inventory.h"
#include "agent/nic/linux_inventory.h"
#include "base/process.h"

namespace {

using namespace pelmor;

// Built on the first call and then shared by the benchmarks that ask for it. Listing veth as a
// hardware kind lets the script's virtual links stand in for network cards.
nic::LinuxInventory& platform() {
  static nic::LinuxInventory inventory({.hardware_kinds = {"veth"}});
  return inventory;
}

// The yardstick for the rest: starting a child, its query of the links and the collecting of its
// JSON.
void BM_IpLinkShowSpawn(benchmark::State& state) {
  for (auto _ : state) {
    base::RunResult r = base::Run(base::Context::Background(), {"ip", "-j", "link", "show"});
    benchmark::DoNotOptimize(r.output);
  }
}
BENCHMARK(BM_IpLinkShowSpawn)->Unit(benchmark::kMicrosecond);

void BM_Member(benchmark::State& state) {
  // Made outside the loop, so an iteration times the question and not the construction of the
  // inventory.
  nic::Inventory inventory(platform());
  for (auto _ : state) {
    nic::MemberInfo m = inventory.Member(nic::kBridgeName);
    // An empty name means there was nothing to find, and the time of such an answer would say
    // little about the real case.
    if (m.name.empty()) state.SkipWithError("the bridge has no member: run nic_bench.sh");
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_Member)->Unit(benchmark::kMicrosecond);

void BM_DefaultRoute(benchmark::State& state) {
  nic::Inventory inventory(platform());
  for (auto _ : state) {
    std::string dev = inventory.DefaultRoute("");
    if (dev.empty()) state.SkipWithError("no default route: run nic_bench.sh");
    benchmark::DoNotOptimize(dev);
  }
}
BENCHMARK(BM_DefaultRoute)->Unit(benchmark::kMicrosecond);

void BM_Exists(benchmark::State& state) {
  nic::Inventory inventory(platform());
  // DoNotOptimize keeps the result in use, so the compiler can't discard it as unneeded.
  for (auto _ : state) benchmark::DoNotOptimize(inventory.Exists("peer8"));
}
BENCHMARK(BM_Exists)->Unit(benchmark::kMicrosecond);

void BM_Read(benchmark::State& state) {
  nic::Inventory inventory(platform());
  for (auto _ : state) {
    nic::Fingerprint f = nic::Read(base::Context::Background(), inventory, nic::kBridgeName);
    // The gateway's MAC comes from the neighbour table that the script fills. Without it the
    // reading is incomplete and its time can't be compared.
    if (f.gateway_mac.empty()) state.SkipWithError("no gateway MAC: run nic_bench.sh");
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_Read)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
