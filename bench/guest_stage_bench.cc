// Staging a guest image (stageGuestImage: download into a stage folder beside the image, check,
// expand, flush, rename to <image>.next) from nginx on loopback, against `curl -o`, `zstd -d` and
// `sync` of the same artifact in the same run. Run by hand:
//   pelmor_guest_stage_bench [bytes of the expanded image, default 2 GiB]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "agent/host/core/config.h"
#include "agent/host/guest/guest_update.h"
#include "agent/install/test_channel.h"
#include "base/http/client.h"
#include "base/log.h"
#include "base/process.h"

namespace pelmor {
namespace {

using Clock = std::chrono::steady_clock;

// Returns 0 when both timed passes succeed and 1 when the setup, the tools or the staging fail,
// which main passes on as the exit code. Both passes fetch the one compressed file from the one
// nginx, so their ratio compares the work done on it and not the source.
int run(long long bytes) {
  install::testing_support::Channel channel;
  if (!channel.Start(testing::Nginx::Scheme::kHttp)) return 1;
  // Half random, half zeros: compressible as a disk image is, without being trivial.
  const std::string image = channel.keys.Path("nixos.qcow2");
  // With sh -c the first argument after the script is $0, so $0 is the byte count and $1 the image
  // path. The second head takes the remainder, not another half, so odd sizes come out exact: 5
  // bytes give 2 random and 3 zero.
  const std::string script =
      "head -c $(($0 / 2)) /dev/urandom > \"$1\" && head -c $(($0 - $0 / 2)) /dev/zero >> \"$1\" "
      "&& zstd -q -3 -T0 -f \"$1\" -o \"$1.zst\" && rm \"$1\"";
  if (!base::RunChecked(base::Context::Background(),
                        {"sh", "-c", script, std::to_string(bytes), image})) {
    std::fprintf(stderr, "could not make the image\n");
    return 1;
  }
  const std::string packed = image + ".zst";
  base::Result<std::string> digest =
      base::RunChecked(base::Context::Background(), {"sha256sum", packed});
  // Digest and size describe the compressed file, since that is what gets downloaded. sha256sum
  // prints 64 hex digits before the file name, hence the substr. This must come before the rename
  // below, as file_size reads the old path.
  install::Manifest m{
      .chain = "vm",
      .platform = "amd64",
      .version = "v1.20261226.aaaaaaa",
      .artifacts = {{.name = "nixos.qcow2.zst",
                     .sha256 = digest->substr(0, 64),
                     .size = static_cast<int64_t>(std::filesystem::file_size(packed))}},
      .system = "/nix/store/0-pelmor-system-B"};
  const std::string folder = "vm/" + m.version + "/amd64";
  std::filesystem::create_directories(channel.root.Path(folder));
  std::filesystem::rename(packed, channel.root.Path(folder + "/nixos.qcow2.zst"));
  const std::string url = channel.nginx->Url("/" + folder + "/nixos.qcow2.zst");
  testing::TempDir out;

  Clock::time_point t0 = Clock::now();
  // Here $0 is the URL and $1 the output folder. curl without -f exits 0 even on a 404, but zstd
  // then rejects the error page and the chain fails. The sync keeps the flush inside the measured
  // time.
  base::Result<std::string> tools = base::RunChecked(
      base::Context::Background(),
      {"sh", "-c",
       "curl -s -o \"$1/x.zst\" \"$0\" && zstd -q -d --rm \"$1/x.zst\" -o \"$1/x\" && sync", url,
       out.path()});
  const double tools_s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!tools) {
    std::fprintf(stderr, "%s\n", tools.error().message().c_str());
    return 1;
  }
  // Frees the space of the expanded copy between the two timings; --rm has already removed the
  // compressed one.
  std::filesystem::remove(out.Path("x"));

  http::ClientOptions options;
  options.max_body_bytes = -1;
  http::Client client(options);
  install::Fetcher fetcher = channel.FetcherFor("vm", "amd64", client);
  host::Config cfg;
  cfg.guest_image = out.Path("nixos.qcow2");
  t0 = Clock::now();
  base::Status staged = host::internal::stageGuestImage(cfg, base::Context::Background(), fetcher,
                                                        m, base::Logf::Discard());
  const double stage_s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!staged) {
    std::fprintf(stderr, "%s\n", staged.error().message().c_str());
    return 1;
  }
  std::printf("image: %lld bytes expanded, %jd bytes compressed\n", bytes,
              static_cast<intmax_t>(m.artifacts[0].size));
  std::printf("curl -o, zstd -d, sync: %.2f s\n", tools_s);
  // A ratio above 1 means staging is slower: 6 s against 5 s prints 1.20x.
  std::printf("stageGuestImage:        %.2f s (%.2fx the tools)\n", stage_s, stage_s / tools_s);
  // file_size throws if the .next file is absent, so this line also confirms the final rename.
  std::printf("staged image: %jd bytes at %s\n",
              static_cast<intmax_t>(std::filesystem::file_size(cfg.guest_image + ".next")),
              (cfg.guest_image + ".next").c_str());
  return 0;
}

}  // namespace
}  // namespace pelmor

int main(int argc, char** argv) {
  long long bytes = argc > 1 ? std::atoll(argv[1]) : (2LL << 30);
  return pelmor::run(bytes);
}
