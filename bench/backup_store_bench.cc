// The backup store under restic: a backup of random data through the store on loopback against
// restic's local backend on the same disk, three alternating rounds; then the store's peak
// resident memory at the smallest and largest pack sizes. Run by hand as root:
// pelmor_backup_store_bench [MiB of random data, default 512].
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/host/backup/backup_store.h"
#include "base/context.h"
#include "base/log.h"
#include "base/process.h"
#include "base/task_group.h"

namespace pelmor {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The highest resident memory of this process so far, in KiB as Linux reports it. The mark never
// falls. It covers the store, which runs as a task in this process, but not restic, which is a
// child.
long peakKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Writes pseudorandom words from a fixed seed, so that restic can hardly compress or deduplicate
// the data and the bytes really pass through the backend. Blocks are 512 KiB and written whole; a
// size in full MiB therefore comes out exact, 1 MiB as two blocks.
bool writeRandom(const std::string& path, long long bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(1 << 16);
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (long long done = 0; done < bytes; done += block.size() * sizeof(uint64_t)) {
    for (uint64_t& word : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()), block.size() * sizeof(uint64_t));
  }
  // A stream stays failed after a failed open or write, so one check after the loop is enough to
  // notice it.
  return static_cast<bool>(out);
}

// One fresh repository, then one timed backup; seconds, or a negative number on failure.
double backup(const std::string& work, const std::string& repository, const std::string& data,
              std::vector<std::string> extra = {}) {
  // The temporary stream is closed at the end of this statement, so the address is in the file
  // before restic reads it.
  std::ofstream(work + "/repository") << repository;
  std::vector<std::string> common = {"restic",          "--repository-file", work + "/repository",
                                     "--password-file", work + "/password",  "--no-cache"};
  std::vector<std::string> init = common;
  init.push_back("init");
  // Creating the repository happens before the clock starts and is not part of the returned time.
  if (base::RunResult made = base::Run(base::Context::Background(), init); !made.ok()) {
    std::fprintf(stderr, "init: %s\n", made.output.c_str());
    return -1;
  }
  std::vector<std::string> run = common;
  // The extra options are global ones and go before the subcommand.
  run.insert(run.end(), extra.begin(), extra.end());
  run.insert(run.end(), {"backup", "--quiet", data});
  Clock::time_point start = Clock::now();
  base::RunResult done = base::Run(base::Context::Background(), run);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!done.ok()) {
    std::fprintf(stderr, "backup: %s\n", done.output.c_str());
    return -1;
  }
  return seconds;
}

// Takes a copy, so the caller's order of rounds is kept. The list must not be empty. Three values
// give the one at index 1; an even count gives the upper of the middle two.
double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

int run(long long mib) {
  const std::string work =
      (fs::temp_directory_path() / ("pelmor-backup-bench-" + std::to_string(::getpid()))).string();
  fs::create_directories(work);
  std::ofstream(work + "/password") << "bench key";
  const std::string data = work + "/data/blob";
  if (!writeRandom(data, mib << 20)) return 1;

  // The store's task reads this through a reference, so it is declared before the task group, and
  // the task is joined before run returns. Each round points it at the folder just made.
  std::string repo;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::TaskGroup tasks;
  const std::string host = "127.0.0.31";
  tasks.Go([&, ctx] {
    host::ServeBackupStore(
        ctx, [&repo] { return repo; }, [] { return std::string(); }, host, "127.0.0.1", "bench",
        base::Logf::Discard());
  });
  const std::string url = "rest:" + host::BackupStoreURL(host, "bench", false);
  // The store is up once its address answers with the store's own refusal.
  for (int i = 0; i < 100; ++i) {
    // With -f curl exits with 22 when a server answers with an HTTP error, whereas a refused
    // connection gives another code. substr(5) drops the "rest:" prefix, which is restic's and not
    // part of the URL. The waits between the 100 tries add up to 5 seconds.
    if (base::Run(base::Context::Background(),
                  {"curl", "-sf", "-o", "/dev/null", url.substr(5) + "keys/"})
            .exit.code == 22) {
      break;
    }
    base::Context::Background().WaitFor(std::chrono::milliseconds(50));
  }

  std::vector<double> store_runs, local_runs;
  for (int round = 0; round < 3; ++round) {
    // Each round starts from an emptied folder, because init refuses a repository that already
    // exists and old packs would leave restic nothing to upload.
    fs::remove_all(work + "/store");
    fs::create_directories(work + "/store");
    repo = work + "/store";
    store_runs.push_back(backup(work, url, data));
    fs::remove_all(work + "/local");
    local_runs.push_back(backup(work, work + "/local", data));
    std::printf("round %d: store %.2f s, local %.2f s\n", round + 1, store_runs.back(),
                local_runs.back());
  }
  // Medians keep one slow round from deciding the result: 3.3 s through the store against 3.0 s
  // local prints 1.100x.
  double ratio = median(store_runs) / median(local_runs);
  std::printf("%lld MiB backup: median through the store %.2f s, local %.2f s: %.3fx local\n", mib,
              median(store_runs), median(local_runs), ratio);

  // Taken after the three rounds, so the growth printed below is only what goes beyond the peak
  // they reached.
  long before = peakKiB();
  // The smaller size must run first: the peak never falls, so after 128 the figure for 16 would
  // just repeat the larger one.
  for (const char* pack : {"16", "128"}) {
    fs::remove_all(work + "/store");
    fs::create_directories(work + "/store");
    repo = work + "/store";
    double seconds = backup(work, url, data, {"--pack-size", pack});
    std::printf("--pack-size %s: %.2f s, peak resident %ld KiB (%ld KiB above the start)\n", pack,
                seconds, peakKiB(), peakKiB() - before);
  }
  // The task is told to stop and then joined before its folder is removed, so the store is no
  // longer serving files that are being deleted.
  cancel();
  tasks.Wait();
  fs::remove_all(work);
  return 0;
}

}  // namespace
}  // namespace pelmor

int main(int argc, char** argv) { return pelmor::run(argc > 1 ? std::atoll(argv[1]) : 512); }
