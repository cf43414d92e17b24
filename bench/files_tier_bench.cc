// The files tier on a btrfs loop device with simple quotas (run by hand as root):
//   pelmor_files_tier_bench
// 1. One files tick for 20 apps holding 300 versions, none of them shed: wall time and the
//    commands it runs (the room step: one usage read, one quota read, no file walk).
// 2. A refresh of an unchanged files view with 3,000 binds, against a `stat` process per bind.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/guestagent/apps/app_areas.h"
#include "agent/guestagent/apps/app_records.h"
#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/files/file_versions.h"
#include "agent/guestagent/files/files_tick.h"
#include "agent/guestagent/files/files_view.h"
#include "agent/guestagent/ring/ring_snapshot.h"
#include "base/process.h"
#include "base/strings.h"
#include "shared/manifest/snapshot.h"
#include "testing/guestagent/squota_volume.h"
#include "testing/temp_dir.h"

namespace pelmor::guestagent::internal {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The operating system's executor, counting the commands it runs by their first two words.
class Counting : public OsExecutor {
 public:
  // Counts first and then hands over to the real executor, so a command that fails is counted too.
  // The lock covers the counter alone; holding it during the command would make parallel commands
  // run one at a time.
  base::RunResult Run(const base::Context& ctx, const std::string& program,
                      const std::vector<std::string>& args) override {
    {
      std::lock_guard lock(mutex_);
      // The key is the program and its first argument, and for btrfs the second as well: "btrfs
      // subvolume snapshot" for a snapshot, but only "stat -L" for a stat. A new key starts from
      // zero.
      ++counts[program + (args.empty() ? "" : " " + args[0]) +
               (args.size() > 1 && program == "btrfs" ? " " + args[1] : "")];
    }
    return OsExecutor::Run(ctx, program, args);
  }
  std::map<std::string, int> counts;
  // Clears the counts after printing, so each call reports the commands since the one before. It
  // reads the map without the lock, so it has to be called once the measured work has finished.
  void Print(const char* what) {
    int total = 0;
    for (const auto& [command, n] : counts) total += n;
    std::printf("%s: %d commands:", what, total);
    for (const auto& [command, n] : counts) std::printf(" [%s] %d", command.c_str(), n);
    std::printf("\n");
    counts.clear();
  }

 private:
  std::mutex mutex_;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int run() {
  auto volume = testing::SquotaVolume::Mount("8G");
  if (!volume) {
    std::fprintf(stderr, "%s\n", volume.error().message().c_str());
    return 1;
  }
  const base::Context ctx = base::Context::Background();
  // Setup goes through this plain executor, which keeps its commands out of the counts printed for
  // the ticks and refreshes.
  OsExecutor os;
  const RunCheckedFunc run = MakeRunChecked(ctx, os);
  // Cut to whole seconds, so the snapshot times derived from it carry no fraction.
  const base::Time now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  fs::create_directories(kFilesVersionsDir);
  fs::create_directories(kAppsDir);
  for (int app = 0; app < 20; ++app) {
    const std::string name = "app" + std::to_string(app);
    const std::string area = std::string(kFilesTierRoot) + "/" + name;
    if (auto made = makeArea(ctx, os, run, area); !made) {
      std::fprintf(stderr, "%s\n", made.error().message().c_str());
      return 1;
    }
    std::ofstream(area + "/note") << name;
    for (int v = 0; v < 15; ++v) {
      // The 15 versions of an app are 2 to 16 hours old, which makes 300 over the 20 apps. None is
      // younger than two hours, so the first tick finds every app due.
      const base::Time at = now - std::chrono::hours(2 + v);
      // The snapshot's name and its metadata below both come from the same time, so they agree.
      // Only the last element of the member name is used, since the versions folder is already in
      // the path.
      const std::string path = std::string(kFilesVersionsDir) + "/" +
                               LastElement(manifest::SnapshotMember(name, "clock", at));
      manifest::SnapshotMeta meta;
      meta.app = name;
      meta.trigger = "clock";
      meta.taken_at = at;
      meta.consistency = "crash";
      if (auto taken = takeSnapshot(ctx, os, run, area, path, *base::EncodeJson(meta)); !taken) {
        std::fprintf(stderr, "%s\n", taken.error().message().c_str());
        return 1;
      }
    }
  }
  Counting counting;
  // The order matters: the second tick works on what the first left behind, and nothing is reset
  // between them. That is what makes it the idle case.
  for (const char* what : {"first tick (20 due, limits set)", "second tick (nothing due)"}) {
    const auto started = Clock::now();
    // Takes the clock afresh instead of the earlier value, since making 300 snapshots takes time
    // of its own.
    FilesTickReport report = filesTick(ctx, counting, std::chrono::system_clock::now());
    const auto took = Clock::now() - started;
    std::printf("%s: %.3f s, taken %zu pruned %zu shed %zu errors %zu\n", what, Seconds(took),
                report.taken.size(), report.pruned.size(), report.shed.size(),
                report.errors.size());
    for (const std::string& error : report.errors) std::printf("  %s\n", error.c_str());
    counting.Print(what);
  }

  // 30 apps of 100 data directories each: 3,000 binds.
  testing::TempDir run_dir;
  FilesViewEnv env = filesViewIn(run_dir.path(), base::Logf());
  fs::create_directories(env.root);
  // Builds an app's record with one container and the given number of data mounts: two give d0 at
  // /d0 and d1 at /d1, with a comma only between them.
  auto manifest = [](const std::string& name, int dirs) {
    std::string mounts;
    for (int d = 0; d < dirs; ++d) {
      if (!mounts.empty()) mounts += ",";
      mounts += R"({"tier":"data","dir":"d)" + std::to_string(d) + R"(","path":"/d)" +
                std::to_string(d) + R"("})";
    }
    return R"({"name":")" + name +
           R"(","version":"1","containers":[{"name":"web","image":"ghcr.io/x/y@sha256:)" +
           std::string(64, '0') + R"(","mounts":[)" + mounts +
           R"(],"primary":true,"port":8080,"healthPath":"/"}]})";
  };
  std::ofstream(appRecord("files", kAcceptedSuffix)) << manifest("files", 1);
  for (int app = 0; app < 30; ++app) {
    const std::string name = "view" + std::to_string(app);
    // The stream is a temporary, closed at the end of the statement, so the record is written out
    // before the refresh reads it.
    std::ofstream(appRecord(name, kAcceptedSuffix)) << manifest(name, 100);
    for (int d = 0; d < 100; ++d) {
      // A bind mount needs a source that exists, so all 3,000 folders are made before the first
      // refresh.
      fs::create_directories(std::string(kDataVolume) + "/data/" + name + "/d" + std::to_string(d));
    }
  }
  auto started = Clock::now();
  base::Status first = refreshFilesView(ctx, counting, env);
  std::printf("first refresh (3,000 binds made): %.3f s %s\n", Seconds(Clock::now() - started),
              first ? "" : first.error().message().substr(0, 300).c_str());
  counting.Print("first refresh");
  // Asks through the plain executor, so this look at the mounts does not show up in the next
  // refresh's count.
  auto points = viewMounts(os, env);
  std::printf("binds in the view: %zu\n", points ? points->size() : 0);
  // Nothing changes between these passes, so each one shows the cost of finding that the view is
  // already right. Three of them show how much the time varies.
  for (int i = 0; i < 3; ++i) {
    started = Clock::now();
    base::Status again = refreshFilesView(ctx, counting, env);
    std::printf("unchanged refresh: %.3f s %s\n", Seconds(Clock::now() - started),
                again ? "" : again.error().message().c_str());
    counting.Print("unchanged refresh");
  }
  // What a `stat` process per bind costs, on the first 300 binds.
  started = Clock::now();
  int agreed = 0;
  for (size_t i = 0; i < 300 && points && i < points->size(); ++i) {
    // One process reads two paths and prints device and inode for each, following links. The same
    // path is given twice, so success means only that stat ran, not that two sides of a bind were
    // compared.
    base::RunResult both =
        base::Run(ctx, {"stat", "-L", "-c", "%d:%i", (*points)[i], (*points)[i]});
    agreed += both.ok();
  }
  const double per = Seconds(Clock::now() - started) / 300;
  // Scales the sample up: 0.9 s for 300 processes is 3 ms each and 9 s for 3,000.
  std::printf("stat processes: %.2f ms each, %.1f s for 3,000 (%d of 300 ran)\n", per * 1000,
              per * 3000, agreed);
  (void)tearDownFilesView(ctx, os, env);
  return 0;
}

}  // namespace
}  // namespace pelmor::guestagent::internal

int main() { return pelmor::guestagent::internal::run(); }
