// The snapshot ring's hot paths that need no volume: retention over a large ring, and a usage
// request while a walk of the same areas is under way (the walk's compsize held until the end).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "agent/guestagent/app_usage.h"
#include "agent/guestagent/apps/area_group.h"
#include "agent/guestagent/ring/ring_retention.h"
#include "testing/guestagent/fake_executor.h"

namespace pelmor::guestagent::internal {
namespace {

using namespace std::chrono_literals;

// A fixed time gives the entries the same ages in every run, so retention makes the same choices
// and results can be compared.
constexpr base::Time kNow{std::chrono::sys_days{std::chrono::December / 27 / 2026}};

std::vector<manifest::SnapshotEntry> BigRing(int n) {
  std::vector<manifest::SnapshotEntry> ring;
  for (int i = 0; i < n; ++i) {
    manifest::SnapshotEntry entry;
    // Entries run from oldest to newest, 7 minutes apart. With 5000 of them the first is 35,000
    // minutes old, about 24 days, and the last 7 minutes.
    const base::Time at = kNow - std::chrono::minutes(7 * (n - i));
    entry.member = manifest::SnapshotMember("notes", i % 3 ? "clock" : "start", at);
    entry.meta.app = "notes";
    entry.meta.trigger = i % 3 ? "clock" : "start";
    entry.meta.taken_at = at;
    if (i % 97 == 0) entry.meta.event = manifest::Event{at, {{"quiet", ""}}};
    // Comes after the quiet event and replaces it where both apply. Below 48,597 entries that is
    // only entry 0, which ends up as an update.
    if (i % 501 == 0) entry.meta.event = manifest::Event{at, {{"app-update", "Updated to 2"}}};
    entry.app = i % 13 == 0;
    ring.push_back(std::move(entry));
  }
  return ring;
}

void BM_RetentionPrune(benchmark::State& state) {
  const std::vector<manifest::SnapshotEntry> ring = BigRing(static_cast<int>(state.range(0)));
  // The ring is const and built once, so each iteration prunes the full ring and not what an
  // earlier one left.
  for (auto _ : state) benchmark::DoNotOptimize(RetentionPrune(ring, kNow));
}
BENCHMARK(BM_RetentionPrune)->Arg(5000)->Unit(benchmark::kMicrosecond);

// A guest whose areas all exist and whose compsize waits until the benchmark lets it go.
class WalkingGuest {
 public:
  WalkingGuest() {
    fake.AddDir("/var/lib/pelmor/data/.snapshots");
    // One member an hour going back from kNow, the newest at kNow itself and the oldest 199 hours
    // before.
    for (int i = 0; i < 200; ++i) {
      fake.AddFile(manifest::SnapshotMember("notes", "clock", kNow - std::chrono::hours(i)), "");
    }
    // Two rows: the parent group, and the app's own group with a limit of 1,000,000 bytes below
    // it.
    fake.runner.Expect({"btrfs", "qgroup", "show", "-pr", "--raw", "/var/lib/pelmor"})
        .Times(0)
        .Output(fmt::format("{} 4096 4096 none - -\n{} 8192 8192 1000000 {} -\n", parentQgroup(1),
                            appQgroup(1, "notes"), parentQgroup(1)));
    fake.runner.ExpectPrefix({"btrfs", "inspect-internal", "rootid"}).Times(0).Output("257\n");
    // Holds the thread that runs the walk, not the one making requests. The wait tests done, so a
    // Release that came earlier isn't lost.
    fake.runner.ExpectPrefix({"compsize"}).Times(0).Reply([this](const testing::RecordedCall&) {
      std::unique_lock lock(mutex);
      released.wait(lock, [this] { return done; });
      base::RunResult result;
      result.output = "TOTAL 100% 4096 4096 4096\n";
      return result;
    });
  }
  // done is never reset, so compsize calls that come after this return without waiting.
  void Release() {
    std::lock_guard lock(mutex);
    done = true;
    released.notify_all();
  }

  testing::FakeExecutor fake;
  std::mutex mutex;
  std::condition_variable released;
  bool done = false;
};

void BM_UsageWhileAWalkRuns(benchmark::State& state) {
  WalkingGuest guest;
  const base::Context ctx = base::Context::Background();
  // Declared after guest and so destroyed before it, since the walk uses the guest's executor,
  // mutex and condition variable.
  UsageWalks walks(ctx, guest.fake, base::Logf());
  (void)appUsage(ctx, guest.fake, walks, "notes", kNow);  // starts the walk, which then waits
  for (auto _ : state) {
    base::Result<dashboard::AppUsage> usage = appUsage(ctx, guest.fake, walks, "notes", kNow);
    // measuring shows that the walk is still under way. Without this check, a walk that had ended
    // early would leave a different path being timed.
    if (!usage || !usage->measuring) state.SkipWithError("the request did not see the walk");
  }
  // Must come before the function returns: otherwise the walk would still be waiting on members of
  // guest when they are destroyed.
  guest.Release();
}
BENCHMARK(BM_UsageWhileAWalkRuns)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pelmor::guestagent::internal

BENCHMARK_MAIN();
