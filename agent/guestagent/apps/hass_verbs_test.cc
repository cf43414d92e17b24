/*
 * Runs both Home Assistant verbs against a local HTTP server and a fake executor that holds the
 * token file and the manifest. The server accepts only the access token it hands out and counts
 * the nudges it gets. The single test adds files as it goes, so its later checks depend on the
 * earlier steps.
 */
#include "agent/guestagent/apps/hass_verbs.h"

#include "agent/guestagent/core/paths.h"
#include "base/http/test_support.h"
#include "gtest/gtest.h"
#include "testing/guestagent/call_verb.h"
#include "testing/guestagent/fake_executor.h"

namespace pelmor::guestagent {
namespace {

using testing::CallVerb;
using testing::VerbAnswer;

constexpr char kTokenPath[] = "/run/pelmor/home-assistant/token";

// Home Assistant answering the token exchange, its config entries and the reconsider event.
http::Response standIn(http::Request& request, int* nudges) {
  if (request.path == "/auth/token") {
    return http::Response::Text(200, R"({"access_token":"a"})");
  }
  // The exchange above is answered before this check, since a client has no access token until
  // then. Past this point a request without that token gets 401.
  if (request.header.Get("Authorization") != "Bearer a") return http::Response::Text(401, "");
  if (request.path == "/api/config/config_entries/entry") {
    return http::Response::Text(
        200, R"([{"entry_id":"1","domain":"mqtt","state":"loaded","title":"x"}])");
  }
  if (request.path == "/api/events/pelmor_reconsider") {
    ++*nudges;
    return http::Response::Text(200, R"({"message":"ok"})");
  }
  return http::NotFound();
}

std::string manifestOn(int port) {
  // Doubled braces are literal ones to fmt. The image digest is 64 hex digits long, as a sha256
  // digest is.
  return fmt::format(
      R"({{"name":"home-assistant","version":"1","containers":[{{"name":"core",)"
      R"("image":"ghcr.io/x/ha@sha256:{}","primary":true,"port":{},"healthPath":"/"}}]}})",
      std::string(64, 'a'), port);
}

TEST(HassVerbsTest, ReadinessAndNudgeAskHomeAssistant) {
  int nudges = 0;
  http::testing::TestServer server(
      [&nudges](http::Request& request) { return standIn(request, &nudges); });
  testing::FakeExecutor fake;
  fake.AddFile(kTokenPath, std::string(128, 'f') + "\n", 0600);

  // The server also sends a title, but the answer holds just entry_id, domain and state.
  EXPECT_EQ(CallVerb(fake, "app.home-assistant.readiness",
                     fmt::format(R"({{"port":{}}})", server.port())),
            (VerbAnswer{"", R"([{"entry_id":"1","domain":"mqtt","state":"loaded"}])"}));
  EXPECT_EQ(CallVerb(fake, "app.home-assistant.readiness", R"({"port":"x"})").error.substr(0, 5),
            "json:");
  // Port 0 decodes as a number, so this error comes from the later range check and not from the
  // JSON decoder, as the one above does.
  EXPECT_EQ(CallVerb(fake, "app.home-assistant.readiness", R"({"port":0})").error,
            "hass: port 0 out of range: the control channel is not set up on this node");

  // Without Home Assistant installed: false, and Home Assistant is never asked.
  EXPECT_EQ(CallVerb(fake, "app.home-assistant.nudge"), (VerbAnswer{"", "false"}));
  fake.AddFile(internal::ManifestPath("home-assistant"), "{not json");
  VerbAnswer broken = CallVerb(fake, "app.home-assistant.nudge");
  EXPECT_TRUE(broken.error.starts_with("app.home-assistant.nudge: home-assistant does not parse: "))
      << broken.error;
  // Neither the absent manifest nor the broken one led to a request.
  EXPECT_EQ(nudges, 0);
  // The test server's port is known only at run time, so the nudge can reach it only by reading
  // this manifest.
  fake.AddFile(internal::ManifestPath("home-assistant"), manifestOn(server.port()));
  EXPECT_EQ(CallVerb(fake, "app.home-assistant.nudge"), (VerbAnswer{"", "true"}));
  EXPECT_EQ(nudges, 1);
}

}  // namespace
}  // namespace pelmor::guestagent
