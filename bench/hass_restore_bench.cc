// Home Assistant's recorder restore on a btrfs loop device with simple quotas: the time from the
// stop of its container to the start again (Home Assistant's downtime) for a 20 MiB and a 2 GiB
// data area, which should differ by little, since the staged copy is a snapshot and the database
// goes in by reflink. systemd and the check container are told (the schema check is not timed
// here). Run by hand as root:
//   pelmor_hass_restore_bench [runs per size, default 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "agent/guestagent/apps/app_areas.h"
#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/ring/hass_db_restore.h"
#include "agent/guestagent/ring/ring_members.h"
#include "agent/guestagent/ring/ring_snapshot.h"
#include "agent/hass/recorder_check.h"
#include "agent/quadlet/quadlet.h"
#include "testing/guestagent/squota_volume.h"
#include "testing/guestagent/told_units.h"
#include "testing/temp_dir.h"

namespace pelmor::guestagent::internal {
namespace {

constexpr char kApp[] = "home-assistant";

// `bytes` of random data at `path`, written in mebibyte blocks.
void writeData(const std::string& path, int64_t bytes) {
  std::mt19937_64 random(1);
  std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
  std::ofstream out(path, std::ios::binary);
  for (int64_t written = 0; written < bytes; written += 1 << 20) {
    for (uint64_t& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
  }
}

// The median stop-to-start time of `runs` restores of a `bytes` database, in milliseconds.
double downtime(int64_t bytes, int runs) {
  auto volume = testing::SquotaVolume::Mount("8G");
  if (!volume) {
    std::fprintf(stderr, "%s\n", volume.error().message().c_str());
    std::exit(1);
  }
  const base::Context ctx = base::Context::Background();
  testing::ToldUnits units;
  units.podman_output = "{\"check\": \"ok\", \"detail\": \"ok\", \"schema\": 43}\n";
  const RunCheckedFunc run = MakeRunChecked(ctx, units);
  std::filesystem::create_directories(kRingDir);
  std::filesystem::create_directories(std::string(kDataVolume) + "/.apps");
  const std::string image = "ha@sha256:" + std::string(64, 'a');
  std::ofstream(ManifestPath(kApp))
      << R"({"name":"home-assistant","version":"1","containers":[{"name":"core","image":")" << image
      << R"(","primary":true,"port":8123,"healthPath":"/",)"
         R"("mounts":[{"tier":"data","dir":"config","path":"/config"}]}]})";
  if (!makeArea(ctx, units, run, kHassDataArea)) std::exit(1);
  const std::string db = std::string(kHassDataArea) + "/config/" + ::pelmor::hass::kRecorderDB;
  std::filesystem::create_directories(std::string(kHassDataArea) + "/config");
  writeData(db, bytes);
  (void)units.Run(ctx, "sync", {"-f", kHassDataArea});

  const base::Time taken = std::chrono::floor<std::chrono::seconds>(
      std::chrono::system_clock::now() - std::chrono::hours(1));
  const std::string member = manifest::SnapshotMember(kApp, "clock", taken);
  manifest::SnapshotMeta meta;
  meta.app = kApp;
  meta.trigger = "clock";
  meta.taken_at = taken;
  meta.consistency = "quiesced";
  meta.manifest = "{}";
  if (!takeSnapshot(ctx, units, run, kHassDataArea, member, *base::EncodeJson(meta))) {
    std::exit(1);
  }
  std::ofstream(member + ".app.json") << R"({"hass-db":{"state":"clean"}})";

  testing::TempDir run_dir;
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    // Damage the live copy's first page, as a torn write would.
    {
      std::fstream live(db, std::ios::in | std::ios::out | std::ios::binary);
      live.write(std::string(4096, '\0').data(), 4096);
    }
    const std::string unit = quadlet::ContainerService(kApp, "core");
    units.active = {unit};
    RingEnv env;
    env.run_dir = run_dir.path();
    base::Status restored = hassDBRestore(ctx, units, env, run, member);
    if (!restored) {
      std::fprintf(stderr, "restore: %s\n", restored.error().message().c_str());
      std::exit(1);
    }
    std::vector<testing::ToldUnits::UnitCall> calls = units.UnitCalls();
    const auto stop = calls[calls.size() - 2].at;
    const auto start = calls.back().at;
    times.push_back(std::chrono::duration<double, std::milli>(start - stop).count());
    // The next undo point needs a name of its own: members are named by the second.
    const auto next = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now());
    while (std::chrono::system_clock::now() < next) {
    }
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace
}  // namespace pelmor::guestagent::internal

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const double small = pelmor::guestagent::internal::downtime(20LL << 20, runs);
  const double large = pelmor::guestagent::internal::downtime(2LL << 30, runs);
  std::printf("stop-to-start, median of %d: 20 MiB area %.1f ms, 2 GiB area %.1f ms, ratio %.2f\n",
              runs, small, large, large / small);
  return 0;
}
