// A container unit's start process (`pelmor-guest-agent --app-starting=<app>`) for an app with
// 200 members, on a btrfs loop device with simple quotas: the wall time of the program as the
// unit runs it, and the commands one start runs. Run by hand as root:
//   pelmor_ring_start_bench <path of pelmor-guest-agent> [runs, default 5]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "agent/guestagent/apps/app_areas.h"
#include "agent/guestagent/apps/app_records.h"
#include "agent/guestagent/ring/ring_members.h"
#include "agent/guestagent/ring/ring_snapshot.h"
#include "agent/guestagent/ring/start_member.h"
#include "base/process.h"
#include "base/strings.h"
#include "testing/guestagent/squota_volume.h"
#include "testing/temp_dir.h"

namespace pelmor::guestagent::internal {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kManifest[] =
    R"({"name":"notes","version":"1","containers":[{"name":"web","image":"ghcr.io/x/notes@)"
    R"(sha256:0000000000000000000000000000000000000000000000000000000000000000","mounts":)"
    R"([{"tier":"data","dir":"config","path":"/config"}],"primary":true,"port":8080,)"
    R"("healthPath":"/"}],"size":10,"installedSize":20})";

// The operating system's executor, with every command it runs written down.
class Recording : public OsExecutor {
 public:
  base::RunResult Run(const base::Context& ctx, const std::string& program,
                      const std::vector<std::string>& args) override {
    {
      std::lock_guard lock(mutex_);
      commands.push_back(program + " " + base::Join(args, " "));
    }
    return OsExecutor::Run(ctx, program, args);
  }
  std::vector<std::string> commands;

 private:
  std::mutex mutex_;
};

// Waits for the wall clock's next second: members are named by the second.
void NextSecond() {
  const auto now = std::chrono::system_clock::now();
  const auto next = std::chrono::ceil<std::chrono::seconds>(now);
  while (std::chrono::system_clock::now() < next) {
  }
}

int run(const std::string& agent, int runs) {
  auto volume = testing::SquotaVolume::Mount();
  if (!volume) {
    std::fprintf(stderr, "%s\n", volume.error().message().c_str());
    return 1;
  }
  const base::Context ctx = base::Context::Background();
  OsExecutor os;
  const RunCheckedFunc run = MakeRunChecked(ctx, os);
  std::filesystem::create_directories(kRingDir);
  std::filesystem::create_directories(kAppsDir);
  std::ofstream(appRecord("notes", kAcceptedSuffix)) << kManifest;
  if (!makeArea(ctx, os, run, "/var/lib/pelmor/data/notes")) return 1;
  const base::Time start = std::chrono::floor<std::chrono::seconds>(
      std::chrono::system_clock::now() - std::chrono::hours(24));
  for (int i = 0; i < 200; ++i) {
    manifest::SnapshotMeta meta;
    meta.app = "notes";
    meta.trigger = "clock";
    meta.taken_at = start + std::chrono::minutes(i);
    meta.consistency = "crash";
    meta.manifest = kManifest;
    meta.health = "healthy";
    // Each a quiet point of its own, so that pruning keeps all 200 through the runs.
    meta.event = manifest::Event{meta.taken_at, {{"quiet", ""}}};
    if (!takeSnapshot(ctx, os, run, "/var/lib/pelmor/data/notes",
                      manifest::SnapshotMember("notes", "clock", meta.taken_at),
                      *base::EncodeJson(meta))) {
      return 1;
    }
  }
  testing::TempDir run_dir;
  base::RunOptions options;
  options.env.emplace_back("PELMOR_RUN_DIR", run_dir.path());
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    NextSecond();
    const Clock::time_point t0 = Clock::now();
    base::RunResult ran = base::Run(ctx, {agent, "--app-starting=notes"}, options);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (ran.output.find("took notes-start-") == std::string::npos) {
      std::fprintf(stderr, "run %d: %s", i, ran.output.c_str());
      return 1;
    }
  }
  NextSecond();
  Recording recording;
  RingEnv env;
  env.run_dir = run_dir.path();
  const Clock::time_point t0 = Clock::now();
  base::Result<std::string> took = TakeStartMember(ctx, recording, env, "notes");
  const double in_process = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  auto members = listMembers(ctx, os, "notes", base::Logf());
  std::printf("members in the ring: %zu\n", members ? members->size() : 0);
  for (size_t i = 0; i < ms.size(); ++i) std::printf("run %zu: %.1f ms\n", i, ms[i]);
  std::printf("in process: %.1f ms (%s), commands:\n", in_process,
              took ? took->c_str() : took.error().message().c_str());
  for (const std::string& command : recording.commands) std::printf("  %s\n", command.c_str());
  return 0;
}

}  // namespace
}  // namespace pelmor::guestagent::internal

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <pelmor-guest-agent> [runs]\n", argv[0]);
    return 2;
  }
  return pelmor::guestagent::internal::run(argv[1], argc > 2 ? std::atoi(argv[2]) : 5);
}
