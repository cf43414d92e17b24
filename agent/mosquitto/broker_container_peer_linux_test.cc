// The prepared broker in a container of an image built from the guest system's own mosquitto,
// mounted as the switch's volumes mount it, the rendered configuration whole: the probe and the
// flush run podman for real, and the management listener answers inside the container.
#include <fmt/format.h>

#include <chrono>

#include "agent/apps/apps.h"
#include "agent/mosquitto/credentials.h"
#include "agent/mosquitto/prepare.h"
#include "agent/mosquitto/probe.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/apps/broker_image.h"
#include "testing/apps/broker_manifest.h"
#include "testing/apps/scratch_executor.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::mosquitto {
namespace {

using ::testing::HasSubstr;

// The one name under which the container is started, probed, entered and removed. Podman refuses a
// second container of the same name, so each test has to leave it free for the next one.
constexpr char kContainer[] = "pelmor-mosquitto-broker";

class BrokerContainerPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string missing = pelmor::testing::BrokerImageMissing(); !missing.empty()) {
      PELMOR_SKIP_WITHOUT_PEER(missing);
    }
    base::Result<std::string> root = pelmor::testing::BrokerGuestRoot();
    ASSERT_TRUE(root) << root.error().message();
    ASSERT_TRUE(pelmor::testing::UsePrivatePodman(dir_.Path("podman")));
    // The five minutes bound the image import alone; the later steps run on the background
    // context.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(5));
    base::Result<std::string> image =
        pelmor::testing::ImportBrokerImage(ctx, *root, dir_.Path("image"));
    ASSERT_TRUE(image) << image.error().message();
    image_ = *image;
    // Prepare mints the passwords and writes the broker's files below the run folder, so it comes
    // before the credentials are read and before Run mounts those files.
    ASSERT_TRUE(
        Prepare(base::Context::Background(), ex_, pelmor::testing::BrokerManifest(), folders_));
    credentials_ = ReadCredentials(ex_, folders_).value();
    // Set last, so after a skip or a failed assertion above TearDown leaves podman alone; no
    // container can exist by then, as only a test's body calls Run.
    started_ = true;
  }

  void TearDown() override {
    // -f removes the container even while it runs, and -i accepts that there is none, as when Run
    // failed early.
    if (started_) base::Run(base::Context::Background(), {"podman", "rm", "-f", "-i", kContainer});
  }

  // podman run with the switch's volumes, their sources moved into the scratch folder.
  void Run() {
    // Leaves a data folder behind for chown and for the bind mount.
    dir_.WriteFile("data/.keep", "");
    ASSERT_TRUE(
        base::Run(base::Context::Background(), {"chown", "1883:1883", dir_.Path("data")}).ok());
    // With no network but its own loopback, the container can only be reached from inside, which
    // is why the clients go through Exec.
    std::vector<std::string> argv = {"podman", "run",      "-d",
                                     "--name", kContainer, "--network",
                                     "none",   "-v",       dir_.Path("data") + ":/mosquitto/data"};
    const manifest::Manifest m = pelmor::testing::BrokerManifest();
    // The source's first 11 characters, the length of "/run/pelmor", are swapped for the scratch
    // run folder by count: /run/pelmor/mosquitto becomes mosquitto below folders_.run. Every
    // volume must therefore begin with that prefix.
    for (std::string volume : apps::Volumes(m, m.containers[0])) {
      volume.replace(0, std::string_view("/run/pelmor").size(), folders_.run);
      argv.insert(argv.end(), {"-v", volume});
    }
    // The image follows all the options, since podman takes whatever comes after it as the
    // container's command.
    argv.push_back(image_);
    base::RunResult started = base::Run(base::Context::Background(), argv);
    ASSERT_TRUE(started.ok()) << started.output;
  }

  // Probes until the broker serves, for at most 30 s.
  Sample ProbeUntilServing() {
    for (int i = 0; i < 60; ++i) {
      base::Result<Sample> sample =
          Probe(base::Context::Background(), ex_, kContainer, "", folders_);
      // A probe that fails and one that finds the broker not serving both count as "not yet" and
      // lead to another try.
      if (sample && sample->serving) return *sample;
      base::Context::Background().WaitFor(std::chrono::milliseconds(500));
    }
    // FAIL() would return without a value, so the failure is only recorded here, with the
    // container's log, and the caller gets an empty Sample.
    ADD_FAILURE() << "the broker never served: "
                  << base::Run(base::Context::Background(), {"podman", "logs", kContainer}).output;
    return {};
  }

  // podman exec passes on the exit code of the command it ran, so a test can compare the client's
  // own code.
  base::RunResult Exec(std::vector<std::string> client) {
    std::vector<std::string> argv = {"podman", "exec", kContainer};
    argv.insert(argv.end(), client.begin(), client.end());
    return base::Run(base::Context::Background(), argv);
  }

  // Declared before folders_, whose initializers already call dir_.Path.
  pelmor::testing::TempDir dir_;
  apps::AdapterFolders folders_{dir_.Path("run"), dir_.Path("state")};
  pelmor::testing::ScratchExecutor ex_;
  Credentials credentials_;
  std::string image_;
  bool started_ = false;
};

TEST_F(BrokerContainerPeerTest, RefusesAnonymousClientsAndKeepsTheProbesTokenOverARestart) {
  // A failed ASSERT inside Run only leaves Run; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(Run());
  EXPECT_EQ(ProbeUntilServing().token, "");
  base::RunResult health =
      Exec({"/bin/busybox", "wget", "-qO", "/dev/null",
            fmt::format("http://127.0.0.1:{}{}", pelmor::testing::kManagementPort,
                        pelmor::testing::kManagementHealthPath)});
  EXPECT_TRUE(health.ok()) << health.output;

  base::RunResult anonymous =
      Exec({"mosquitto_pub", "-h", "127.0.0.1", "-p", "1883", "-t", "home/x", "-m", "x"});
  // 5 is the MQTT 3.1.1 return code for "not authorised", which mosquitto_pub hands on as its exit
  // code.
  EXPECT_EQ(anonymous.exit.code, 5);
  EXPECT_THAT(anonymous.output, HasSubstr("Connection Refused: not authorised"));
  for (auto [user, password] : {std::pair{kHomeAssistantUser, credentials_.homeassistant},
                                std::pair{kDevicesUser, credentials_.devices}}) {
    base::RunResult sent = Exec({"mosquitto_pub", "-h", "127.0.0.1", "-p", "1883", "-u", user, "-P",
                                 password, "-t", "home/x", "-m", "x"});
    EXPECT_TRUE(sent.ok()) << user << ": " << sent.output;
  }

  base::Result<Sample> published =
      Probe(base::Context::Background(), ex_, kContainer, "tok-7", folders_);
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_EQ(published->token, "tok-7");
  ASSERT_TRUE(Flush(base::Context::Background(), ex_, kContainer));

  // The restart ends the broker's process, so the token can only come back from the database in
  // the mounted data folder.
  ASSERT_TRUE(base::Run(base::Context::Background(), {"podman", "restart", kContainer}).ok());
  EXPECT_EQ(ProbeUntilServing().token, "tok-7");

  ASSERT_TRUE(base::Run(base::Context::Background(), {"podman", "stop", kContainer}).ok());
  const auto asked = std::chrono::steady_clock::now();
  base::Result<Sample> stopped = Probe(base::Context::Background(), ex_, kContainer, "", folders_);
  // A stopped container is an answer with serving false, not an error, and it has to arrive within
  // five seconds.
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->serving);
  EXPECT_LE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
}

}  // namespace
}  // namespace pelmor::mosquitto
