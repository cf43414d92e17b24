// The thick allocation of a data disk against dd writing the same size in the same folder, and
// an allocation killed at half and resumed. Run by hand:
//   pelmor_thick_disk_bench <folder> [GiB]
// Prints the three timings, the ratio to dd and how much the resumed run wrote.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "agent/platform/thick_disk.h"
#include "base/context.h"
#include "base/process.h"

namespace {

using pelmor::base::Context;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int64_t sizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--allocate") {
    return pelmor::platform::AllocateThick(argv[2], std::atoll(argv[3])) ? 0 : 1;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [GiB]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int64_t size = (argc > 2 ? std::atoll(argv[2]) : 4) << 30;
  const std::string disk = dir + "/bench-data.raw", dd = dir + "/bench-dd.raw";
  unlink(disk.c_str());
  unlink(dd.c_str());

  auto t0 = Clock::now();
  if (!pelmor::platform::AllocateThick(disk, size)) return 1;
  const double ours = seconds(Clock::now() - t0);
  unlink(disk.c_str());

  t0 = Clock::now();
  auto ran = pelmor::base::Run(
      Context::Background(),
      {"dd", "if=/dev/zero", "of=" + dd, "bs=8M", "count=" + std::to_string(size >> 23),
       "oflag=direct", "conv=fsync", "status=none"},
      {});
  const double by_dd = seconds(Clock::now() - t0);
  unlink(dd.c_str());
  if (!ran.status) {
    std::fprintf(stderr, "dd: %s\n", ran.status.error().message().c_str());
    return 1;
  }

  // Killed at half: a child allocates, and is killed once its allocation passes half the size.
  const std::string partial = disk + ".partial";
  pid_t child = fork();
  if (child == 0) {
    execl("/proc/self/exe", argv[0], "--allocate", disk.c_str(), std::to_string(size).c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  while (sizeOf(partial) < size / 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  int64_t from = 0;
  (void)pelmor::platform::internal::diskFile::resume(partial, size, from);
  t0 = Clock::now();
  if (!pelmor::platform::AllocateThick(disk, size)) return 1;
  const double resumed = seconds(Clock::now() - t0);
  unlink(disk.c_str());

  std::printf("thick allocation %.2f s, dd %.2f s, ratio %.2f\n", ours, by_dd, ours / by_dd);
  std::printf("killed at %.1f%%, resumed in %.2f s writing %lld of %lld bytes (%.1f%%)\n",
              100.0 * static_cast<double>(from) / static_cast<double>(size), resumed,
              static_cast<long long>(size - from), static_cast<long long>(size),
              100.0 * static_cast<double>(size - from) / static_cast<double>(size));
  return 0;
}
