/*
 * Pins the JSON text of directives, outcomes, payload records and the node status to literal
 * strings, so a renamed key, a reordered field or a changed omit rule fails here. One test decodes
 * before it encodes, to show that a zone offset survives the round trip.
 */
#include "shared/api/directive.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/json.h"
#include "shared/api/node_status.h"
#include "testing/json_text.h"

namespace pelmor::api {
namespace {

using std::chrono::nanoseconds;

using testing::JsonText;

// Seconds and nanoseconds are added to 2024-01-02 03:04 UTC, so At(5, 600) is 03:04:05.0000006Z.
base::Time At(int sec, int nanos) {
  return base::Time(std::chrono::sys_days{std::chrono::January / 2 / 2024} + std::chrono::hours(3) +
                    std::chrono::minutes(4) + std::chrono::seconds(sec) + nanoseconds(nanos));
}

// Expected texts are Go's encoding/json output for the same records.
TEST(DirectiveJson, MatchesGo) {
  EXPECT_EQ(JsonText(Directive{"", "status", ""}), R"({"kind":"status"})");
  // The payload stays a JSON string: its inner quotes are escaped, and it is not nested as an
  // object.
  EXPECT_EQ(JsonText(Directive{"a<b", "app-install", R"({"x":1})"}),
            R"({"id":"a\u003cb","kind":"app-install","payload":"{\"x\":1}"})");
  EXPECT_EQ(JsonText(DirectiveOutcome{}), R"({"id":"","state":""})");
  EXPECT_EQ(JsonText(Done("7", "ok & fine")),
            R"({"id":"7","state":"done","detail":"ok \u0026 fine"})");
  EXPECT_EQ(JsonText(AlertDismiss{}), R"({"key":"","at":"0001-01-01T00:00:00Z"})");
  // The nine-digit fraction 000000600 loses its trailing zeros and prints as .0000006.
  EXPECT_EQ(JsonText(AlertDismiss{"clock", At(5, 600)}),
            R"({"key":"clock","at":"2024-01-02T03:04:05.0000006Z"})");
  EXPECT_EQ(JsonText(BackupFolder{"D:\\b", "", false}), R"({"folder":"D:\\b"})");
  EXPECT_EQ(JsonText(BackupFolder{"x", "k", true}), R"({"folder":"x","key":"k","confirm":true})");
}

TEST(DirectiveJson, DismissTimeInAnotherZoneIsTheSameInstant) {
  // 04:04:05 at +01:00 is 03:04:05 UTC, which makes it equal to At(5, 600).
  auto a =
      base::DecodeJson<AlertDismiss>(R"({"key":"k","at":"2024-01-02T04:04:05.0000006+01:00"})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->at.time, At(5, 600));
  // The zone it was written in stays with it, as in Go's time.Time.
  EXPECT_EQ(a->at.utc_offset_seconds, 3600);
  EXPECT_EQ(*base::EncodeJson(*a), R"({"key":"k","at":"2024-01-02T04:04:05.0000006+01:00"})");
}

TEST(NodeStatusJson, MatchesGo) {
  // The nested quorum has no omit rule, so it is written whole even when all its fields are at
  // their defaults.
  EXPECT_EQ(JsonText(NodeStatus{}),
            R"({"node_name":"","role":"","quorum":{"primary":false,"quorate":false,)"
            R"("connected":0,"diskful":false,"uptodate":false},"healthy":false})");
  NodeStatus s;
  s.node_name = "n1";
  s.role = "primary";
  s.quorum = {true, true, 1, true, true};
  s.healthy = true;
  // The second app's empty state and health drop out, leaving only its name and manifest.
  s.apps = {{"mealie", "sha256:ab", "running", "healthy"}, {"files", "m", "", ""}};
  s.agent_version = "1.2";
  // An engaged overlay is written, while its false relayed and zero peers_up are left out.
  s.overlay = OverlayStatus{.up = true};
  EXPECT_EQ(JsonText(s),
            R"({"node_name":"n1","role":"primary","quorum":{"primary":true,"quorate":true,)"
            R"("connected":1,"diskful":true,"uptodate":true},"healthy":true,"apps":[{"name":)"
            R"("mealie","manifest":"sha256:ab","state":"running","health":"healthy"},{"name":)"
            R"("files","manifest":"m"}],"agent_version":"1.2","overlay":{"up":true}})");
}

}  // namespace
}  // namespace pelmor::api
