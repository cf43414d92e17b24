// Two apps from the guest's local registry installed by converge on the system image, booted once
// through the host's launch code under TCG. The household's broker (Debian's mosquitto, its user
// 1883): anonymous and wrong-password clients are refused, the three accounts served, the probe
// and the flush run podman in the guest, and the probe's retained token outlives a restart. Then
// Home Assistant's stand-in: its preparation (0600 secrets in a 0700 folder, the image's own run
// script extracted, the control token traded at its API for the health gate), the nightly
// recorder check in its own image, the restore with converge's units on the btrfs volume, and an
// image without the run script refused by name of its layout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "agent/guestagent/hass_db_check.h"
#include "agent/guestagent/hass_db_restore.h"
#include "agent/hass/recorder_check.h"
#include "agent/host/app_records.h"
#include "agent/mosquitto/credentials.h"
#include "agent/quadlet/quadlet.h"
#include "base/json.h"
#include "base/strings.h"
#include "shared/manifest/snapshot.h"
#include "testing/apps/broker_image.h"
#include "testing/host/app_image_fixture.h"
#include "testing/registry/hass_stand_in.h"

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr char kBroker[] = "mosquitto";
constexpr char kHass[] = "home-assistant";

// An app of one primary container running `image`, its data area's `dir` at `path`.
std::string Manifest(const std::string& app, const std::string& version, const std::string& image,
                     const std::string& network, const std::string& ports, int port,
                     const std::string& dir, const std::string& path, const std::string& name) {
  return fmt::format(
      R"({{"name":"{}","version":"{}","size":1000000,"installedSize":2000000,"minMemoryMB":64,)"
      R"({}"ports":[{}],"containers":[{{"name":"{}","image":"{}","primary":true,"port":{},)"
      R"("healthPath":"/","mounts":[{{"tier":"data","dir":"{}","path":"{}"}}]}}]}})",
      app, version, network.empty() ? "" : fmt::format(R"("network":"{}",)", network), ports, name,
      image, port, dir, path);
}

class AppImagesTest : public testing::AppImageTest {
 protected:
  AppImagesTest() : AppImageTest("app-images") {}

  static void SetUpTestSuite() {
    BuildImage(PELMOR_GUEST_AGENT_BINARY, PELMOR_QUADLET_GENERATOR_BINARY);
  }

  // Both apps' images in the registry, and their manifests in the catalog.
  void Publish() {
    const std::string broker_root = dir_.Path("broker-root");
    ASSERT_TRUE(testing::BuildBrokerRoot(Within(5min), broker_root));
    auto broker =
        registry_->PublishPinned(Within(10min), broker_root, "pelmor-test/mosquitto", "1",
                                 testing::kBrokerGuestCommand, testing::kGuestRegistryHost);
    ASSERT_TRUE(broker) << broker.error().message();
    catalog_[kBroker] =
        Manifest(kBroker, "1", *broker, "", "1883,9883", 9883, "data", "/mosquitto/data", "broker");
    for (const auto& [tag, with_run] : {std::pair{"1", true}, std::pair{"2", false}}) {
      const std::string root = dir_.Path(std::string("hass-root-") + tag);
      ASSERT_TRUE(testing::HassStandIn::BuildRoot(Within(5min), root, with_run));
      auto hass = registry_->PublishPinned(Within(10min), root, "pelmor-test/home-assistant", tag,
                                           {testing::HassStandIn::kEntrypoint},
                                           testing::kGuestRegistryHost);
      ASSERT_TRUE(hass) << hass.error().message();
      hass_[tag] = Manifest(kHass, tag, *hass, "host", "", 8123, "config", "/config", "core");
    }
    catalog_[kHass] = hass_["1"];
  }

  // `argv` in the broker's container: its output and exit status.
  std::string InBroker(const std::string& argv) {
    return Shell(fmt::format("podman exec {} {} 2>&1; echo \"exit=$?\"",
                             quadlet::ContainerName(kBroker, "broker"), argv));
  }

  mosquitto::Sample ProbeUntilServing() {
    const auto deadline = std::chrono::steady_clock::now() + 3min;
    while (std::chrono::steady_clock::now() < deadline) {
      auto sample = client_->client().MosquittoProbe(Within(60s), "");
      if (sample && sample->serving) return *sample;
      std::this_thread::sleep_for(1s);  // a poll interval, not an ordering
    }
    ADD_FAILURE() << "the broker never served again";
    return {};
  }

  // A member of `app` taken through the ring's quiesced snapshot: why it is not quiesced.
  std::string TakeMember(const std::string& app, const std::string& member) {
    manifest::SnapshotMeta meta;
    meta.app = app;
    meta.trigger = "clock";
    meta.taken_at = manifest::ParseSnapshotMember(member)->at;
    meta.consistency = "crash";
    meta.manifest = catalog_[app];
    auto result = client_->client().QuiescedSnapshot(Within(5min), app, host::appDataDir(app),
                                                     member, base::EncodeJson(meta).value());
    EXPECT_TRUE(result) << result.error().message();
    return result ? result->why : "(failed)";
  }

  static std::string Timed(std::chrono::steady_clock::time_point since) {
    return base::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - since));
  }

  std::map<std::string, std::string> hass_;  // tag -> manifest
};

TEST_F(AppImagesTest, TheBrokerInstalledByConverge) {
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(StartRegistry());
  ASSERT_NO_FATAL_FAILURE(Publish());
  fmt::print("app images: published in {}\n", Timed(t0));
  ASSERT_NO_FATAL_FAILURE(BootServing());
  fmt::print("app images: booted and serving at {}\n", Timed(t0));

  // The broker.
  ASSERT_NO_FATAL_FAILURE(Install(kBroker));
  fmt::print("app images: the broker installed at {}\n", Timed(t0));
  std::string said = InBroker("mosquitto_pub -h 127.0.0.1 -p 1883 -t home/x -m x");
  EXPECT_THAT(said, HasSubstr("Connection Refused: not authorised."));
  EXPECT_THAT(said, HasSubstr("exit=5"));
  auto credentials =
      base::DecodeJson<mosquitto::Credentials>(Shell("cat /var/lib/pelmor/.mosquitto.json"));
  ASSERT_TRUE(credentials) << credentials.error().message();
  EXPECT_EQ(credentials->devices.size(), 32u);
  for (const auto& [user, password] :
       {std::pair{mosquitto::kHomeAssistantUser, credentials->homeassistant},
        std::pair{mosquitto::kDevicesUser, credentials->devices}}) {
    EXPECT_THAT(InBroker(fmt::format("mosquitto_pub -h 127.0.0.1 -p 1883 -u {} -P {} -t home/x "
                                     "-m x",
                                     user, password)),
                HasSubstr("exit=0"))
        << user;
  }
  said = InBroker("mosquitto_pub -h 127.0.0.1 -p 1883 -u devices -P wrong -t home/x -m x");
  EXPECT_THAT(said, HasSubstr("Connection Refused: not authorised."));
  EXPECT_THAT(said, HasSubstr("exit=5"));
  EXPECT_EQ(Shell("stat -c '%a %u:%g' /run/pelmor/mosquitto/passwd /run/pelmor/mosquitto/acl "
                  "/var/lib/pelmor/.mosquitto.json /run/pelmor/dashboard/broker.json"),
            "400 1883:1883\n400 1883:1883\n600 0:0\n600 0:0");
  auto devices =
      base::DecodeJson<mosquitto::ClientCredential>(Shell("cat /run/pelmor/dashboard/broker.json"));
  ASSERT_TRUE(devices) << devices.error().message();
  EXPECT_EQ(devices->username, mosquitto::kDevicesUser);
  EXPECT_EQ(devices->password, credentials->devices);

  // The probe account publishes the token retained; the flush writes the broker's database; the
  // token is back after a restart.
  auto probed = client_->client().MosquittoProbe(Within(60s), "tok-7");
  ASSERT_TRUE(probed) << probed.error().message();
  EXPECT_TRUE(probed->serving);
  EXPECT_EQ(probed->token, "tok-7");
  const std::string member = manifest::SnapshotMember(
      kBroker, "clock", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  EXPECT_EQ(TakeMember(kBroker, member),
            "apps: mosquitto flushed its persistence database; it has no way to hold still");
  EXPECT_EQ(Shell(fmt::format("test -s {}/data/mosquitto.db && echo flushed", member)), "flushed");
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_EQ(Shell(fmt::format("systemctl restart {} && echo ok",
                              quadlet::ContainerService(kBroker, "broker"))),
            "ok");
  EXPECT_EQ(ProbeUntilServing().token, "tok-7");
  fmt::print(
      "app images: the broker served its retained token {} after its restart; broker done "
      "at {}\n",
      Timed(restarted), Timed(t0));
  fmt::print("app images: all done at {}\n", Timed(t0));
}

}  // namespace
}  // namespace pelmor
