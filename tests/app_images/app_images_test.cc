// Two apps from the guest's local registry installed by converge on the system image, booted once
// through the host's launch code under TCG. The household's broker (the guest system's own
// mosquitto, its user 1883, on its rendered configuration with the management listener that the
// app's health check asks): anonymous and wrong-password clients are refused, the three accounts
// served, the probe and the flush run podman in the guest, and the probe's retained token outlives
// a restart. Then Home Assistant's stand-in: its preparation (0600 secrets in a 0700 folder, the
// image's own run script extracted, the control token traded at its API for the health gate), the
// nightly recorder check in its own image, the restore with converge's units on the btrfs volume,
// and an image without the run script refused by name of its layout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "agent/guestagent/ring/hass_db_check.h"
#include "agent/guestagent/ring/hass_db_restore.h"
#include "agent/hass/recorder_check.h"
#include "agent/host/apps/app_records.h"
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

// An app of one primary container running `image`, healthy when `port` answers `health`, its
// data area's `dir` at `path`.
std::string Manifest(const std::string& app, const std::string& version, const std::string& image,
                     const std::string& network, const std::string& ports, int port,
                     const std::string& health, const std::string& dir, const std::string& path,
                     const std::string& name) {
  return fmt::format(
      R"({{"name":"{}","version":"{}","size":1000000,"installedSize":2000000,"minMemoryMB":64,)"
      R"({}"ports":[{}],"containers":[{{"name":"{}","image":"{}","primary":true,"port":{},)"
      R"("healthPath":"{}","mounts":[{{"tier":"data","dir":"{}","path":"{}"}}]}}]}})",
      app, version, network.empty() ? "" : fmt::format(R"("network":"{}",)", network), ports, name,
      image, port, health, dir, path);
}

class AppImagesTest : public testing::AppImageTest {
 protected:
  AppImagesTest() : AppImageTest("app-images") {}

  static void SetUpTestSuite() { BuildImage(PELMOR_GUEST_AGENT_BINARY); }

  // Both apps' images in the registry, and their manifests in the catalog.
  void Publish() {
    const std::string broker_root = dir_.Path("broker-root");
    auto guest_root = testing::BrokerGuestRoot();
    ASSERT_TRUE(guest_root) << guest_root.error().message();
    ASSERT_TRUE(testing::BuildBrokerRoot(Within(5min), *guest_root, broker_root));
    auto broker =
        registry_->PublishPinned(Within(10min), broker_root, "pelmor-test/mosquitto", "1",
                                 testing::kBrokerGuestCommand, testing::kGuestRegistryHost);
    ASSERT_TRUE(broker) << broker.error().message();
    catalog_[kBroker] =
        Manifest(kBroker, "1", *broker, "", fmt::format("1883,{}", testing::kManagementPort),
                 testing::kManagementPort, testing::kManagementHealthPath, "data",
                 "/mosquitto/data", "broker");
    for (const auto& [tag, with_run] : {std::pair{"1", true}, std::pair{"2", false}}) {
      const std::string root = dir_.Path(std::string("hass-root-") + tag);
      ASSERT_TRUE(testing::HassStandIn::BuildRoot(Within(5min), root, with_run));
      auto hass = registry_->PublishPinned(Within(10min), root, "pelmor-test/home-assistant", tag,
                                           {testing::HassStandIn::kEntrypoint},
                                           testing::kGuestRegistryHost);
      ASSERT_TRUE(hass) << hass.error().message();
      hass_[tag] = Manifest(kHass, tag, *hass, "host", "", 8123, "/", "config", "/config", "core");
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

TEST_F(AppImagesTest, TheBrokerAndHomeAssistantInstalledByConverge) {
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(StartRegistry());
  ASSERT_NO_FATAL_FAILURE(Publish());
  fmt::print("app images: published in {}\n", Timed(t0));
  ASSERT_NO_FATAL_FAILURE(BootServing());
  fmt::print("app images: booted and serving at {}\n", Timed(t0));

  // The broker.
  ASSERT_NO_FATAL_FAILURE(Install(kBroker));
  fmt::print("app images: the broker installed at {}\n", Timed(t0));
  // Healthy by its management listener, which answers in the container.
  auto broker_health = client_->client().AppHealthOf(Within(60s), kBroker);
  ASSERT_TRUE(broker_health) << broker_health.error().message();
  EXPECT_EQ(*broker_health, "healthy");
  EXPECT_THAT(InBroker(fmt::format("/bin/busybox wget -qO /dev/null http://127.0.0.1:{}{}",
                                   testing::kManagementPort, testing::kManagementHealthPath)),
              HasSubstr("exit=0"));
  std::string said = InBroker("mosquitto_pub -h 127.0.0.1 -p 1883 -t home/x -m x");
  EXPECT_THAT(said, HasSubstr("Connection Refused: not authorised"));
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
  EXPECT_THAT(said, HasSubstr("Connection Refused: not authorised"));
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
  ASSERT_FALSE(HasFailure());

  // Home Assistant.
  ASSERT_NO_FATAL_FAILURE(Install(kHass));
  fmt::print("app images: Home Assistant installed at {}\n", Timed(t0));
  // Installed, the health comes from Home Assistant's API with the control token traded.
  auto health = client_->client().AppHealthOf(Within(60s), kHass);
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(*health, "healthy");
  const std::string prep = "/run/pelmor/home-assistant";
  EXPECT_EQ(Shell(fmt::format("stat -c '%a' {0} {0}/token {0}/inbound.token {0}/mqtt.json", prep)),
            "700\n600\n600\n600");
  EXPECT_EQ(Shell(fmt::format("cat {}/run.original", prep)),
            base::TrimSpace(testing::HassStandIn::kRunScript));
  EXPECT_THAT(Shell(fmt::format("cat {}/mqtt.json", prep)), HasSubstr(credentials->homeassistant));

  // A clean member, the live database damaged, a newer member: the nightly check in the image
  // finds the older one, and the restore puts it live behind an undo point.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string older = manifest::SnapshotMember(kHass, "clock", now - 10h);
  EXPECT_EQ(TakeMember(kHass, older), "") << "the recorder was held through the stand-in's API";
  const std::string live =
      std::string(guestagent::internal::kHassDataArea) + "/config/" + ::pelmor::hass::kRecorderDB;
  ASSERT_EQ(Shell(fmt::format("s=$(stat -c %s {0}) && head -c 12288 /dev/zero | tr '\\000' "
                              "'\\245' | dd of={0} bs=4096 seek=$((s/8192)) conv=notrunc "
                              "status=none && sync && echo ok",
                              live)),
            "ok");
  const std::string newest = manifest::SnapshotMember(kHass, "clock", now - 1h);
  EXPECT_EQ(TakeMember(kHass, newest), "");
  const auto checked = std::chrono::steady_clock::now();
  auto begun = client_->client().HassDBCheck(Within(60s));
  ASSERT_TRUE(begun) << begun.error().message();
  std::optional<hass::DBReport> report;
  for (auto deadline = std::chrono::steady_clock::now() + 10min;
       !report && std::chrono::steady_clock::now() < deadline;) {
    auto state = client_->client().HassDBCheckResult(Within(60s));
    ASSERT_TRUE(state) << state.error().message();
    report = state->report;
    if (!report) std::this_thread::sleep_for(2s);  // a poll interval, not an ordering
  }
  ASSERT_TRUE(report) << "the check never reported";
  fmt::print("app images: the nightly check took {}: {}\n", Timed(checked),
             base::EncodeJson(*report).value_or(""));
  EXPECT_EQ(report->checked, newest);
  EXPECT_EQ(report->verdict, "corrupt");
  EXPECT_EQ(report->candidate, older) << report->why;

  const auto restoring = std::chrono::steady_clock::now();
  base::Status restored = client_->client().HassDBRestore(Within(10min), report->candidate);
  ASSERT_TRUE(restored) << restored.error().message() << "\n"
                        << Shell("journalctl --no-pager -n 60 -u pelmor-guest-agent");
  fmt::print("app images: the restore took {}\n", Timed(restoring));
  EXPECT_EQ(Shell(fmt::format("test -e {} || echo 'no staged copy'",
                              guestagent::internal::kHassStagedArea)),
            "no staged copy");
  EXPECT_EQ(Shell(fmt::format("ls {} | grep {} | grep -vc '[.]json$'",
                              std::filesystem::path(older).parent_path().string(),
                              manifest::kTriggerHassDBRestoreBefore)),
            "1")
      << "one undo point";
  EXPECT_EQ(Shell(fmt::format(
                "systemctl is-active {} && podman exec {} python3 -c 'import sqlite3; "
                "print(sqlite3.connect(\"/config/{}\").execute(\"pragma quick_check\").fetchone()"
                "[0])'",
                quadlet::ContainerService(kHass, "core"), quadlet::ContainerName(kHass, "core"),
                ::pelmor::hass::kRecorderDB)),
            "active\nok");

  // An update to an image without the service's run script is refused naming the layout it has.
  catalog_[kHass] = hass_["2"];
  api::DirectiveOutcome refused = Ask("app-install", kHass);
  EXPECT_NE(refused.state, api::kStateDone);
  EXPECT_THAT(refused.detail, HasSubstr("could not prepare it"));
  // The refusal names the image's layout in the guest's log.
  EXPECT_THAT(Shell("journalctl --no-pager | grep -F 'service layout is /etc/services.d: "
                    "home-assistant)' | head -n 1"),
              HasSubstr("hass: extract /etc/services.d/home-assistant/run: "));
  EXPECT_EQ(Shell(fmt::format("systemctl is-active {}", quadlet::ContainerService(kHass, "core"))),
            "active")
      << "the running version stays";
  fmt::print("app images: all done at {}\n", Timed(t0));
}

}  // namespace
}  // namespace pelmor
