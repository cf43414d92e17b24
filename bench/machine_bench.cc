// Figures of the guest machine layer, run by hand:
//   machine_bench FOLDER
// QMP connect plus one command against a paused QEMU (median of 50), and the zero-fill rate of
// a 1 GiB thick disk in FOLDER next to dd with direct writes on the same folder.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "agent/platform/qmp.h"
#include "agent/platform/thick_disk.h"
#include "base/process.h"

using namespace pelmor;

namespace {

// Converts to a floating-point count of seconds, so a round of a few hundred microseconds isn't
// rounded to zero.
double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  std::string qmp = folder + "/bench-qmp.sock";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The lambda keeps its own copy of the context, and Run holds this thread for as long as QEMU
  // lives. -S leaves the guest CPUs stopped, so the rounds below measure the control socket and
  // not a running guest.
  std::jthread qemu([&, c = ctx] {
    base::Run(c, {"qemu-system-x86_64", "-S", "-machine", "accel=tcg", "-display", "none",
                  "-nodefaults", "-qmp", "unix:" + qmp + ",server=on,wait=off"});
  });
  // QEMU needs a moment to create its socket. The wait ends at the first answer or after 100 tries
  // with 50 ms between them, about 5 s plus the tries themselves. Running out isn't reported here:
  // the first qmpExecute below fails and prints the reason.
  for (int i = 0; i < 100 && !platform::internal::qmpReachable(base::Context::Background(), qmp);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<double> rounds;
  for (int i = 0; i < 50; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = platform::internal::qmpExecute(base::Context::Background(), qmp, "query-status");
    if (!r) {
      std::fprintf(stderr, "qmp: %s\n", r.error().message().c_str());
      return 1;
    }
    rounds.push_back(seconds(std::chrono::steady_clock::now() - start));
  }
  // Ends the context that QEMU's Run was given, so that the jthread can be joined when main
  // returns and QEMU doesn't compete with the disk timings.
  cancel();
  std::sort(rounds.begin(), rounds.end());
  // With 50 sorted rounds this takes index 25, the upper of the two middle values. The factor 1e3
  // turns seconds into milliseconds.
  std::printf("QMP connect + query-status: median %.2f ms\n", rounds[rounds.size() / 2] * 1e3);

  const int64_t size = int64_t{1} << 30;
  std::string disk = folder + "/bench-thick.raw";
  std::filesystem::remove(disk);
  auto start = std::chrono::steady_clock::now();
  if (auto s = platform::AllocateThick(disk, size); !s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  double ours = seconds(std::chrono::steady_clock::now() - start);
  // Removed before dd starts, so dd also creates a new file and the folder needs room for one disk
  // at a time.
  std::filesystem::remove(disk);
  start = std::chrono::steady_clock::now();
  // 256 blocks of 4 MiB are 1024 MiB, the same as size. Change both together, and the 1024 in the
  // printed rates too.
  auto dd = base::Run(base::Context::Background(),
                      {"dd", "if=/dev/zero", "of=" + disk, "bs=4M", "count=256", "oflag=direct"});
  double theirs = seconds(std::chrono::steady_clock::now() - start);
  std::filesystem::remove(disk);
  if (!dd.ok()) {
    std::fprintf(stderr, "dd: %s\n", dd.output.c_str());
    return 1;
  }
  // The ratio divides the times the other way round from the rates, so above 1 means AllocateThick
  // was faster: 2 s against 1 s for dd prints 512 MiB/s, 1024 MiB/s and 0.50.
  std::printf("AllocateThick 1 GiB: %.0f MiB/s; dd bs=4M oflag=direct: %.0f MiB/s; ratio %.2f\n",
              1024 / ours, 1024 / theirs, theirs / ours);
  return 0;
}
