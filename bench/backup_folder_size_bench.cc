// The backup folder's walk after a night against `du -sb` of the same restic repository, three
// alternating rounds in one run; then the CPU a nightly tick with nothing due costs. Makes a
// repository of about 1 GiB of mixed files with restic. Run by hand:
// pelmor_backup_folder_size_bench [MiB, default 1024].
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/host/backup/backup_cells.h"
#include "agent/host/backup/backup_folder.h"
#include "agent/host/backup/backup_schedule.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/tz/location.h"
#include "testing/temp_dir.h"

namespace pelmor {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Mixed files: a few large random ones, many small text files that compress and deduplicate.
void writeSource(const std::string& dir, long long bytes) {
  // The seed is fixed, so each run writes the same bytes. It must not be zero: the shifts and
  // exclusive-ors below would then yield zero forever.
  uint64_t x = 0x9e3779b97f4a7c15ull;
  long long done = 0;
  // The loop stops once the sizes counted in done reach bytes, so the last file can overshoot.
  for (int i = 0; done < bytes; ++i) {
    // Files 0, 50, 100 and so on are 64 MiB. The others count 4096 bytes plus up to 96 KiB: file 1
    // counts 5120 bytes, file 96 counts 102400.
    const bool big = i % 50 == 0;
    const long long size = big ? (64ll << 20) : 4096 + (i % 97) * 1024;
    const std::string path = dir + "/" + std::to_string(i % 40) + "/f" + std::to_string(i);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    std::vector<uint64_t> block(1 << 13);
    // A block is 8192 words, 64 KiB, and is written whole, so a size of 5120 still gives one full
    // block.
    for (long long w = 0; w < size; w += block.size() * sizeof(uint64_t)) {
      for (uint64_t& word : block) {
        // A large file is random throughout. In a small one w is 0 or 65536: the first gives 0 % 3
        // == 0 and a random block, the second 8 % 3 == 2, which repeats the last random word and
        // so compresses well.
        if (big || (w / 8192) % 3 == 0) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
        }
        word = x;
      }
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * sizeof(uint64_t)));
    }
    done += size;
  }
}

// A guest that must not be asked anything on an idle tick.
class idleGuest final : public host::backupRunner {
 public:
  base::Result<bool> DataBackup(const base::Context&, std::string_view, std::string_view,
                                const std::map<std::string, base::Bytes>&) override {
    // Both overrides only count the call and answer with an empty result, so a tick that does
    // reach the guest shows in the printed count.
    ++asked;
    return false;
  }
  base::Result<guestagent::BackupState> DataBackupResult(const base::Context&) override {
    ++asked;
    return guestagent::BackupState{};
  }
  int asked = 0;
};

// User and system time of this whole process, all threads together. Child processes such as restic
// and du are not in RUSAGE_SELF.
double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int run(long long mib) {
  const base::Context ctx = base::Context::Background();
  testing::TempDir tmp;
  const std::string src = tmp.Path("src"), repo = tmp.Path("repo");
  writeSource(src, mib << 20);
  tmp.WriteFile("pw", "bench");
  base::RunOptions env;
  // The order matters: init must create the repository before backup can write to it. The first
  // failure ends the run with restic's output.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"restic", "--repo", repo, "--password-file", tmp.Path("pw"),
                                 "--no-cache", "init"},
        std::vector<std::string>{"restic", "--repo", repo, "--password-file", tmp.Path("pw"),
                                 "--no-cache", "backup", src}}) {
    base::RunResult r = base::Run(ctx, argv, env);
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.output.c_str());
      return 1;
    }
  }
  // Only the repository is measured from here on, so the source's disk space is given back first.
  fs::remove_all(src);
  // This du also reads the whole tree once before round 0, so neither timed walk is the first to
  // touch it.
  std::printf("repository: %s\n", base::RunChecked(ctx, {"du", "-sh", repo}).value_or("?").c_str());
  for (int round = 0; round < 3; ++round) {
    // The time for du includes starting a process, while folderSize runs inside this one. A ratio
    // below 1 means folderSize was faster: 0.010 s against 0.020 s prints 0.50.
    Clock::time_point t = Clock::now();
    base::Result<std::string> du = base::RunChecked(ctx, {"du", "-sb", repo});
    const double du_s = std::chrono::duration<double>(Clock::now() - t).count();
    t = Clock::now();
    base::Result<int64_t> ours = host::folderSize(ctx, repo);
    const double ours_s = std::chrono::duration<double>(Clock::now() - t).count();
    // A failed walk prints as ? for du and as -1 bytes for folderSize, and the rounds go on.
    std::printf("round %d: du -sb %.3f s (%s), folderSize %.3f s (%lld bytes), ratio %.2f\n", round,
                du_s, std::string(base::TrimSpace(du.value_or("?"))).c_str(), ours_s,
                static_cast<long long>(ours.value_or(-1)), ours_s / du_s);
  }

  // A tick outside the window, nothing kicked, nothing awaited.
  host::Config cfg;
  cfg.assignment_cache = tmp.Path("state/assignment.json");
  fs::create_directories(tmp.Path("state"));
  cfg.system_host_cidr = "10.213.0.1/30";
  cfg.backup = host::newBackupCells(repo, "s3cret");
  // UTC stands in when the zone cannot be loaded.
  host::backupScheduler sched(tz::LoadLocation("Europe/Berlin").value_or(tz::UTC()),
                              host::unsupportedOffsiteProbe(), nullptr);
  // A fixed time, 15:00 in the scheduler's zone, keeps the result independent of when the
  // benchmark is run.
  const base::Time noon = sched.loc.Date(2026, 12, 20, 15, 0, 0);
  constexpr int kTicks = 20000;
  const double before = cpuSeconds();
  idleGuest guest;
  // One scheduler and one time serve all the ticks, and their cost is averaged because a single
  // tick is too short for getrusage to measure well. 0.1 s over 20000 ticks prints as 5.0 us.
  for (int i = 0; i < kTicks; ++i) {
    host::backup(cfg, ctx, &guest, sched, true, noon, nullptr, base::Logf::Discard());
  }
  std::printf("idle tick: %.1f us CPU, %d guest calls\n", (cpuSeconds() - before) / kTicks * 1e6,
              guest.asked);
  return 0;
}

}  // namespace
}  // namespace pelmor

int main(int argc, char** argv) {
  // The argument is in MiB, and run shifts it by 20 bits to get bytes.
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  return pelmor::run(mib);
}
