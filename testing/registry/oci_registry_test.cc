// The local registry against the real docker-registry, buildah and podman.
#include "testing/registry/oci_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/process.h"
#include "base/strings.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::testing {
namespace {

using namespace std::chrono_literals;

// Each test gets a new fixture object, and with it an empty folder and a context of five minutes
// that bounds the commands it runs.
class OciRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) PELMOR_SKIP_WITHOUT_PEER("buildah and podman's store need root");
    for (const char* tool : {"docker-registry", "buildah", "podman", "curl", "runc"}) {
      if (!base::LookPath(tool)) {
        PELMOR_SKIP_WITHOUT_PEER(fmt::format("{} is not installed (see scripts/packages)", tool));
      }
    }
    std::tie(ctx_, cancel_) = base::WithTimeout(base::Context::Background(), 5min);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp skipped the test, and cancel_ is still empty then.
    if (cancel_) cancel_();
  }

  // An app image's files: busybox alone.
  std::string BusyboxRoot() {
    std::filesystem::create_directories(dir_.Path("app/bin"));
    // copy_file refuses to overwrite, so this can be called once per test.
    std::filesystem::copy_file("/bin/busybox", dir_.Path("app/bin/busybox"));
    return dir_.Path("app");
  }

  // The registry is a local of the test body, so it has stopped before this folder, which holds
  // its storage, is destroyed.
  TempDir dir_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
};

TEST_F(OciRegistryTest, PublishedImageIsListedAndRunsAfterAPull) {
  auto registry = OciRegistry::Start(ctx_, dir_.Path("registry"));
  ASSERT_TRUE(registry) << registry.error().message();
  auto ref = (*registry)->Publish(ctx_, BusyboxRoot(), "pelmor-test/hello", "1",
                                  {"/bin/busybox", "echo", "hello from the registry"});
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_EQ(*ref, fmt::format("127.0.0.1:{}/pelmor-test/hello:1", (*registry)->port()));

  auto tags = base::RunChecked(
      ctx_,
      {"curl", "-sf",
       fmt::format("http://127.0.0.1:{}/v2/pelmor-test/hello/tags/list", (*registry)->port())});
  ASSERT_TRUE(tags) << tags.error().message();
  // The whole answer is compared, which works because the registry's storage starts empty and "1"
  // is the one tag pushed.
  EXPECT_EQ(base::TrimSpace(*tags), R"({"name":"pelmor-test/hello","tags":["1"]})");

  // A pull by podman, as the guest's app installs do, and the image runs.
  auto pulled = base::RunChecked(ctx_, {"podman", "pull", "--tls-verify=false", *ref});
  ASSERT_TRUE(pulled) << pulled.error().message();
  // The result is checked only after the image has been removed, so a failed run doesn't leave it
  // in podman's store.
  auto ran =
      base::RunChecked(ctx_, {"podman", "run", "--rm", "--runtime", "runc", "--network", "none",
                              "--ulimit", "nofile=1024:1024", "--ulimit", "nproc=4096:4096", *ref});
  (void)base::Run(ctx_, {"podman", "rmi", "-f", *ref});
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(base::TrimSpace(*ran), "hello from the registry");
}

TEST_F(OciRegistryTest, PublishingMissingFilesFailsAndLeavesNoTag) {
  auto registry = OciRegistry::Start(ctx_, dir_.Path("registry"));
  ASSERT_TRUE(registry) << registry.error().message();
  auto ref =
      (*registry)->Publish(ctx_, dir_.Path("no-such-root"), "pelmor-test/none", "1", {"/bin/true"});
  ASSERT_FALSE(ref);
  // Publish puts the failed step's command in front of the error, so this shows that it stopped at
  // the copy, before the commit that pushes.
  EXPECT_THAT(ref.error().message(), ::testing::StartsWith("buildah copy "));
  // Without -f, curl treats an HTTP error as a normal answer and prints its status. A registry
  // knows a repository only once something was pushed to it, so 404 means that nothing arrived.
  auto tags = base::Run(ctx_, {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                               fmt::format("http://127.0.0.1:{}/v2/pelmor-test/none/tags/list",
                                           (*registry)->port())});
  EXPECT_EQ(base::TrimSpace(tags.output), "404");
}

}  // namespace
}  // namespace pelmor::testing
