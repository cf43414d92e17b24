// parseQgroups of a 10,000-line quota listing, as btrfs-progs prints it with its Path column.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "agent/guestagent/storage/qgroups.h"

namespace {

// Even rows are level 0 groups and odd rows level 1 groups, so the parser meets both shapes
// equally often. Row 2, for example, is 0/258 with 32768 bytes referenced and exclusive. The byte
// counts are int products, which fit up to 131,071 rows.
std::string Listing(int lines) {
  std::string text =
      "Qgroupid          Referenced    Exclusive  Max referenced Parent            Path \n"
      "--------          ----------    ---------  -------------- ------            ---- \n";
  for (int i = 0; i < lines; ++i) {
    if (i % 2 == 0) {
      text += fmt::format("0/{:<16} {:>12} {:>12} {:>14} 1/{:<15} data/app{}\n", 256 + i, 16384 * i,
                          16384 * i, "none", 1900390301583 + i, i);
    } else {
      // The last column holds spaces, so a row has more words than the heading has columns.
      text += fmt::format(
          "1/{:<16} {:>12} {:>12} {:>14} 2/1099511627776   "
          "2/1099511627776<1 member qgroup >\n",
          1900390301583 + i, 4096 * i, 4096 * i, 1000000000);
    }
  }
  return text;
}

void BM_ParseQgroups(benchmark::State& state) {
  const std::string text = Listing(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto tree = pelmor::guestagent::internal::parseQgroups(text);
    benchmark::DoNotOptimize(tree);
  }
  // Counts the rows asked for, without the two heading lines.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseQgroups)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
