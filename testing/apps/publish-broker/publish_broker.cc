// Publishes the household's broker image (the guest system's own mosquitto, as the tests build
// it) to a registry that already runs, for scripts/run's local catalog:
//
//   pelmor-test-publish-broker NETNS PORT HOST WORK_DIR
//
// The registry listens on PORT inside the network namespace NETNS; the image is built under
// WORK_DIR and pushed there. Prints the image pinned by its digest as the guest reaches the
// registry, "HOST:PORT/pelmor-run/mosquitto@sha256:...", and nothing else on standard output.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/parse_int.h"
#include "testing/apps/broker_image.h"
#include "testing/registry/oci_registry.h"

namespace pelmor {
namespace {

using namespace std::chrono_literals;

int fail(const std::string& message) {
  fmt::print(stderr, "publish-broker: {}\n", message);
  return 1;
}

}  // namespace
}  // namespace pelmor

int main(int argc, char** argv) {
  using namespace pelmor;
  if (argc != 5) {
    fmt::print(stderr, "usage: {} NETNS PORT HOST WORK_DIR\n", argv[0]);
    return 2;
  }
  std::optional<uint64_t> port = base::ParseUint64(argv[2]);
  if (!port || *port == 0 || *port > 65535) return fail(fmt::format("bad port {}", argv[2]));
  const std::string host = argv[3], work = argv[4];
  if (std::string missing = testing::BrokerImageMissing(); !missing.empty()) return fail(missing);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30min);
  base::Result<std::string> guest_root = testing::BrokerGuestRoot();
  if (!guest_root) return fail(guest_root.error().message());
  // The build's containers and layers stay in a store of the run's own.
  if (base::Status s = testing::UsePrivatePodman(work + "/podman"); !s) {
    return fail(s.error().message());
  }
  const std::string root = work + "/broker-root";
  if (base::Status s = testing::BuildBrokerRoot(ctx, *guest_root, root); !s) {
    return fail(s.error().message());
  }
  std::unique_ptr<testing::OciRegistry> registry =
      testing::OciRegistry::Attach(argv[1], static_cast<int>(*port));
  base::Result<std::string> image = registry->PublishPinned(ctx, root, "pelmor-run/mosquitto", "1",
                                                            testing::kBrokerGuestCommand, host);
  cancel();
  if (!image) return fail(image.error().message());
  fmt::print("{}\n", *image);
  return 0;
}
