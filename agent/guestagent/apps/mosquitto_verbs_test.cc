/*
 * Takes the probe verb through a missing manifest, a broken one and a good one on the same fake
 * executor. The first two must fail before a command runs; the last follows the whole exchange
 * with the broker's container through scripted podman replies.
 */
#include "agent/guestagent/apps/mosquitto_verbs.h"

#include <fmt/format.h>

#include "agent/guestagent/core/paths.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/guestagent/call_verb.h"
#include "testing/guestagent/fake_executor.h"

namespace pelmor::guestagent {
namespace {

using testing::CallVerb;
using testing::VerbAnswer;

// The primary container's name, "broker", is what ends up in the podman commands expected below.
const std::string kBrokerManifest = fmt::format(
    R"({{"name":"mosquitto","version":"2","containers":[{{"name":"broker",)"
    R"("image":"x/mosquitto@sha256:{}","primary":true,"port":9883,"healthPath":"/"}}]}})",
    std::string(64, 'a'));

TEST(MosquittoVerbsTest, ProbesTheInstalledBrokersPrimaryContainer) {
  testing::FakeExecutor fake;
  VerbAnswer missing = CallVerb(fake, "app.mosquitto.probe", "{}");
  EXPECT_TRUE(
      missing.error.starts_with("app.mosquitto.probe: mosquitto is not installed on this volume: "))
      << missing.error;
  fake.AddFile(internal::ManifestPath("mosquitto"), "{not json");
  VerbAnswer broken = CallVerb(fake, "app.mosquitto.probe", "{}");
  EXPECT_TRUE(broken.error.starts_with("app.mosquitto.probe: mosquitto does not parse: "))
      << broken.error;
  // Both failures above come from the manifest, before the probe starts.
  EXPECT_TRUE(fake.runner.Commands().empty());

  // Replaces the broken manifest at the same path.
  fake.AddFile(internal::ManifestPath("mosquitto"), kBrokerManifest);
  fake.AddFile("/var/lib/pelmor/.mosquitto.json",
               R"({"homeassistant":"h","devices":"d","probe":"p"})", 0600);
  fake.runner.ExpectPrefix({"podman", "exec", "pelmor-mosquitto-broker", "mosquitto_pub"});
  fake.runner.Expect({"podman", "kill", "--signal", "SIGUSR1", "pelmor-mosquitto-broker"});
  // This expectation and the next have the same prefix and differ in their output, so their order
  // matters: the first mosquitto_sub run reads 2.0.11, the second t1.
  fake.runner.ExpectPrefix({"podman", "exec", "pelmor-mosquitto-broker", "mosquitto_sub"})
      .Output("2.0.11\n");
  fake.runner.ExpectPrefix({"podman", "exec", "pelmor-mosquitto-broker", "mosquitto_sub"})
      .Output("t1\n");
  // The token sent in the request comes back in the sample, as read by the second mosquitto_sub
  // run.
  EXPECT_EQ(CallVerb(fake, "app.mosquitto.probe", R"({"token":"t1"})"),
            (VerbAnswer{"", R"({"Serving":true,"Token":"t1"})"}));
  EXPECT_TRUE(fake.runner.Verify()) << fake.runner.Verify().error().message();
}

}  // namespace
}  // namespace pelmor::guestagent
