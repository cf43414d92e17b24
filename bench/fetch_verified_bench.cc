// FetchVerified of one large ".zst" artifact from nginx on loopback, against the same work done by
// `curl -o`, `sha256sum` and `zstd -d` in the same run; and how much the fetcher's resident memory
// grew. Run by hand: pelmor_fetch_verified_bench [bytes of random data, default 2 GiB].
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/install/fetcher.h"
#include "agent/install/test_channel.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/strings.h"

namespace pelmor {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Skips the six characters of "VmRSS:" and lets strtol pass over the blanks and stop at the unit,
// so "VmRSS:   5120 kB" gives 5120. Returns -1 if the file cannot be read or has no such line.
long residentKiB() {
  base::Result<std::string> status = base::ReadFile("/proc/self/status");
  if (!status) return -1;
  for (const std::string& line : base::Split(*status, "\n")) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// A high-water mark, in KiB on Linux, that never falls during the life of the process. A
// difference of two readings shows only growth past the earlier peak: if the peak was 40,000 KiB
// and the fetch reaches 39,000, the growth is 0.
long peakKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int run(long long bytes) {
  install::testing_support::Channel channel;
  if (!channel.Start(testing::Nginx::Scheme::kHttp)) return 1;
  const std::string src = channel.keys.Path("payload");
  // The size and path reach the script as $0 and $1, so neither is pasted into shell text. Random
  // bytes hardly compress, which keeps the download about as large as the payload.
  if (!base::RunChecked(base::Context::Background(),
                        {"sh", "-c", "head -c \"$0\" /dev/urandom > \"$1\" && zstd -q -1 -f \"$1\"",
                         std::to_string(bytes), src})) {
    std::fprintf(stderr, "could not make the payload\n");
    return 1;
  }
  std::string zst = src + ".zst";
  base::Result<std::string> digest =
      base::RunChecked(base::Context::Background(), {"sha256sum", zst});
  // The digest is the first 64 characters of sha256sum's output, where the file name follows the
  // hex. Digest and size are both taken from the compressed file before it is moved into the
  // channel, so the manifest describes exactly what nginx serves.
  install::Manifest m{
      .chain = "pelmor",
      .platform = "windows-amd64",
      .version = "v3.26120101.aaaaaaa",
      .artifacts = {{.name = "big.zst",
                     .sha256 = digest->substr(0, 64),
                     .size = static_cast<int64_t>(std::filesystem::file_size(zst))}}};
  channel.PublishManifest(m, "stable");
  std::filesystem::create_directories(channel.root.Path("pelmor/" + m.version + "/windows-amd64"));
  // Moved, not copied, and the uncompressed payload is then deleted, so one copy of the artifact
  // remains on disk before either side is timed.
  std::filesystem::rename(zst, channel.root.Path("pelmor/" + m.version + "/windows-amd64/big.zst"));
  std::filesystem::remove(src);
  const std::string url = channel.nginx->Url("/pelmor/" + m.version + "/windows-amd64/big.zst");
  testing::TempDir out;

  // The command-line tools, one after the other, as a script would run them.
  Clock::time_point t0 = Clock::now();
  // The steps are chained with &&, so the first that fails ends the script and the run stops
  // without a comparison.
  base::Result<std::string> tools = base::RunChecked(
      base::Context::Background(),
      {"sh", "-c",
       "curl -s -o \"$1/big.zst\" \"$0\" && sha256sum \"$1/big.zst\" >/dev/null && "
       "zstd -q -d \"$1/big.zst\" -o \"$1/big\"",
       url, out.path()});
  double tools_s = seconds(Clock::now() - t0);
  if (!tools) {
    std::fprintf(stderr, "%s\n", tools.error().message().c_str());
    return 1;
  }
  // Removes the tools' download and its unpacked copy, so their gigabytes do not take up disk
  // space during the fetch.
  std::filesystem::remove(out.Path("big.zst"));
  std::filesystem::remove(out.Path("big"));

  http::Client client([] {
    http::ClientOptions o;
    o.max_body_bytes = -1;
    return o;
  }());
  install::Fetcher fetcher = channel.FetcherFor("pelmor", "windows-amd64", client);
  // Read right before the fetch, so the setup is in the baseline. curl, sha256sum and zstd ran as
  // child processes and do not count towards this process's own peak.
  long rss_before = residentKiB(), peak_before = peakKiB();
  t0 = Clock::now();
  base::Status fetched =
      fetcher.FetchVerified(base::Context::Background(), "stable", out.Path("release"));
  double fetch_s = seconds(Clock::now() - t0);
  if (!fetched) {
    std::fprintf(stderr, "%s\n", fetched.error().message().c_str());
    return 1;
  }
  std::printf("artifact: %lld bytes of random data, %jd bytes compressed\n", bytes,
              static_cast<intmax_t>(m.artifacts[0].size));
  std::printf("curl -o, sha256sum, zstd -d: %.2f s\n", tools_s);
  // The ratio is fetch time over tool time: 12 s against 10 s prints 1.20x, and below 1 the
  // fetcher was faster.
  std::printf("FetchVerified:               %.2f s (%.2fx the tools)\n", fetch_s,
              fetch_s / tools_s);
  std::printf("resident memory: %ld KiB before, %ld KiB after; peak grew by %ld KiB\n", rss_before,
              residentKiB(), peakKiB() - peak_before);
  return 0;
}

}  // namespace
}  // namespace pelmor

int main(int argc, char** argv) {
  // Without an argument this is 2,147,483,648 bytes. Text that does not start with a number is
  // read as 0.
  long long bytes = argc > 1 ? std::atoll(argv[1]) : (2LL << 30);
  return pelmor::run(bytes);
}
