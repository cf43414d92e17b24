// The recorder check of a 1 GiB database in Home Assistant's stand-in image (podman, the real
// check script) beside the image's own sqlite3 running `PRAGMA quick_check(5)` on the same copy
// in the same kind of container, timed in one run. Run by hand as root:
//   pelmor_hass_check_bench [runs, default 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "agent/guestagent/apps/hass_executor.h"
#include "agent/guestagent/core/executor.h"
#include "agent/hass/recorder_check.h"
#include "base/process.h"
#include "base/strings.h"
#include "testing/registry/hass_stand_in.h"
#include "testing/temp_dir.h"

namespace pelmor {
namespace {

using Clock = std::chrono::steady_clock;

double medianSeconds(int runs, const std::function<bool()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!work()) std::exit(1);
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

int run(int runs) {
  const base::Context ctx = base::Context::Background();
  auto stand_in = testing::HassStandIn::Make(ctx);
  if (!stand_in) {
    std::fprintf(stderr, "%s\n", stand_in.error().message().c_str());
    return 1;
  }
  testing::TempDir dir;
  const std::string db = dir.Path(hass::kRecorderDB);
  // About 1 GiB of states rows with an index, as a recorder that has run for a long time.
  base::RunResult made = base::Run(
      ctx, {"sqlite3", db,
            "PRAGMA page_size=4096; CREATE TABLE schema_changes (change_id INTEGER PRIMARY KEY, "
            "schema_version INTEGER); INSERT INTO schema_changes (schema_version) VALUES (43); "
            "CREATE TABLE states (state_id INTEGER PRIMARY KEY, entity TEXT, state BLOB); "
            "CREATE INDEX ix_states_entity ON states(entity); "
            "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<3100000) "
            "INSERT INTO states SELECT x, 'sensor.' || (x % 500), randomblob(300) FROM n;"});
  if (!made.ok()) {
    std::fprintf(stderr, "sqlite3: %s\n", made.output.c_str());
    return 1;
  }
  std::printf("database: %.2f GiB\n",
              static_cast<double>(std::filesystem::file_size(db)) / (1 << 30));

  guestagent::OsExecutor os;
  guestagent::internal::HassExecutor executor(os);
  const double check = medianSeconds(runs, [&] {
    auto checked =
        hass::Check(ctx, executor, base::Logf::Discard(), (*stand_in)->pinned(), dir.path(), true);
    if (!checked || checked->verdict != "clean") {
      std::fprintf(stderr, "check: %s\n",
                   checked ? checked->verdict.c_str() : checked.error().message().c_str());
      return false;
    }
    return true;
  });
  const double cli = medianSeconds(runs, [&] {
    base::RunResult ran = base::Run(
        ctx, {"podman", "run", "--rm", "--pull=never", "--network=none", "--entrypoint", "sqlite3",
              "-v", dir.path() + ":/db:ro", (*stand_in)->pinned(),
              "file:/db/home-assistant_v2.db?mode=ro&immutable=1", "PRAGMA quick_check(5)"});
    if (!ran.ok() || base::TrimSpace(ran.output) != "ok") {
      std::fprintf(stderr, "sqlite3 in the image: %s\n", ran.output.c_str());
      return false;
    }
    return true;
  });
  std::printf(
      "median of %d: check in the container %.2f s, the image's sqlite3 %.2f s, "
      "ratio %.2f\n",
      runs, check, cli, check / cli);
  return 0;
}

}  // namespace
}  // namespace pelmor

int main(int argc, char** argv) { return pelmor::run(argc > 1 ? std::atoi(argv[1]) : 3); }
