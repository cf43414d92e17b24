#include "agent/hass/client.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include "agent/hass/stand_in.h"
#include "agent/hass/test_support.h"
#include "base/http/body.h"
#include "base/http/test_support.h"
#include "base/http/url.h"
#include "base/listener.h"
#include "gtest/gtest.h"

namespace pelmor::hass {
namespace {

// The slash, plus and equals sign all change under form encoding. A bare plus would be decoded as
// a space, so a client that forgets to escape the token is caught.
constexpr char kToken[] = "control-token/with+odd=chars";

using testing::FakeExecutor;

using testing::StandIn;

class ClientTest : public ::testing::Test {
 protected:
  // The token file has leading spaces and a trailing newline, so a client that sends the file's
  // content untrimmed fails the body comparison in the exchange test.
  void SetUp() override {
    executor_.files[kControlTokenPath] = {std::string("  ") + kToken + "\n", 0600};
    stand_in_.Set("/auth/token", {200, R"({"access_token":"access-1","token_type":"Bearer"})"});
    stand_in_.Set("/api/config", {200, R"({"state":"RUNNING","recovery_mode":false})"});
  }

  base::Context ctx_ = base::Context::Background();
  FakeExecutor executor_;
  StandIn stand_in_;
};

// Health makes two requests, and both are inspected: the control token travels only in the form
// body of the exchange, and the access token it returns becomes the bearer of the config request.
TEST_F(ClientTest, ExchangeSendsTheTrimmedControlTokenAsARefreshGrant) {
  ASSERT_EQ(Health(ctx_, executor_, stand_in_.port()), kVerdictHealthy);
  EXPECT_EQ(stand_in_.LastBody("/auth/token"),
            "grant_type=refresh_token&refresh_token=" + http::QueryEscape(kToken));
  EXPECT_EQ(stand_in_.LastHeader("/auth/token", "Content-Type"),
            "application/x-www-form-urlencoded");
  EXPECT_EQ(stand_in_.LastHeader("/auth/token", "Authorization"), "");
  EXPECT_EQ(stand_in_.LastHeader("/api/config", "Authorization"), "Bearer access-1");
  // A new access token for every operation.
  ASSERT_EQ(Health(ctx_, executor_, stand_in_.port()), kVerdictHealthy);
  // The count runs over both Health calls, so one exchange per call gives 2; a cached access token
  // would leave it at 1.
  EXPECT_EQ(stand_in_.Count("/auth/token"), 2);
}

// One answer for each of the two requests Health makes, in the order it makes them.
struct VerdictCase {
  std::string name;
  StandIn::Answer exchange;
  StandIn::Answer config;
  Verdict want;
};

// Recovery mode outranks the state, so RUNNING with recovery_mode true is unhealthy, while a
// missing recovery_mode counts as false. A 5xx at either stage is unhealthy, but a 4xx or an
// unreadable body is unknown, since it does not show that the server is failing. In "exchange 500"
// the config answer says RUNNING and is still not believed.
TEST_F(ClientTest, HealthVerdicts) {
  const StandIn::Answer good_exchange{200, R"({"access_token":"access-1"})"};
  const std::vector<VerdictCase> cases = {
      {"running", good_exchange, {200, R"({"state":"RUNNING"})"}, kVerdictHealthy},
      {"recovery mode",
       good_exchange,
       {200, R"({"state":"RUNNING","recovery_mode":true})"},
       kVerdictUnhealthy},
      {"not running", good_exchange, {200, R"({"state":"NOT_RUNNING"})"}, kVerdictStarting},
      {"starting", good_exchange, {200, R"({"state":"STARTING"})"}, kVerdictStarting},
      {"stopping", good_exchange, {200, R"({"state":"STOPPING"})"}, kVerdictUnknown},
      {"config 404", good_exchange, {404, "{}"}, kVerdictUnknown},
      {"config 503", good_exchange, {503, "{}"}, kVerdictUnhealthy},
      {"config not json", good_exchange, {200, "<html>"}, kVerdictUnknown},
      {"token refused", {401, "{}"}, {200, R"({"state":"RUNNING"})"}, kVerdictUnknown},
      {"exchange 500", {500, "{}"}, {200, R"({"state":"RUNNING"})"}, kVerdictUnhealthy},
      {"no access token", {200, R"({"access_token":""})"}, {200, "{}"}, kVerdictUnknown},
      {"token not json", {200, "nope"}, {200, "{}"}, kVerdictUnknown},
  };
  // Both answers are set again in every round, so no case inherits one from the case before.
  for (const VerdictCase& c : cases) {
    stand_in_.Set("/auth/token", c.exchange);
    stand_in_.Set("/api/config", c.config);
    EXPECT_EQ(Health(ctx_, executor_, stand_in_.port()), c.want) << c.name;
  }
}

// The code is carried by the error and survives wrapping. The last check uses an error with
// identical text but no code and gets nullopt, which shows that the message is not parsed.
TEST_F(ClientTest, ExchangeRefusalIsAnHttpStatusWithItsCode) {
  stand_in_.Set("/auth/token", {401, R"({"error":"invalid_grant"})"});
  base::Result<std::vector<Entry>> got = Readiness(ctx_, executor_, stand_in_.port());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "hass: exchange token: HTTP 401");
  EXPECT_EQ(HttpStatusCode(got.error()), 401);
  EXPECT_EQ(HttpStatusCode(base::Wrapf(got.error(), "outer")), 401);
  EXPECT_EQ(HttpStatusCode(base::Error("hass: exchange token: HTTP 401")), std::nullopt);
}

// The port cases keep a good token and the token cases keep a good port, so each failure has a
// single cause. 65536 is one past the highest TCP port.
TEST_F(ClientTest, NoChannelFailuresNeverReachHomeAssistant) {
  struct Case {
    std::string name;
    // Nullopt removes the file, while a blank string leaves a file that is empty once trimmed; the
    // two have different messages.
    std::optional<std::string> token;
    int64_t port;
    std::string want;
  };
  const std::string path = kControlTokenPath;
  const std::vector<Case> cases = {
      {"port zero", kToken, 0,
       "hass: port 0 out of range: the control channel is not set up on this node"},
      {"port too big", kToken, 65536,
       "hass: port 65536 out of range: the control channel is not set up on this node"},
      {"no token", std::nullopt, stand_in_.port(),
       "hass: no control token at " + path + ": open " + path +
           ": no such file or directory (the control channel is not set up on this node)"},
      {"blank token", " \n\t ", stand_in_.port(),
       "hass: the control token at " + path +
           " is empty: the control channel is not set up on this node"},
  };
  for (const Case& c : cases) {
    if (c.token) {
      executor_.files[path] = {*c.token, 0600};
    } else {
      executor_.files.erase(path);
    }
    base::Status nudged = Nudge(ctx_, executor_, c.port);
    ASSERT_FALSE(nudged) << c.name;
    EXPECT_EQ(nudged.error().message(), c.want) << c.name;
    // The sentinel is found however the message is put together, in parentheses after a read
    // failure or after a colon otherwise.
    EXPECT_TRUE(nudged.error().Is(kErrNoChannel)) << c.name;
    // Health has no error to return, so a missing channel shows as unknown and not as unhealthy:
    // Home Assistant was never asked.
    EXPECT_EQ(Health(ctx_, executor_, c.port), kVerdictUnknown) << c.name;
    base::Result<bool> released = Release(ctx_, executor_, c.port);
    ASSERT_FALSE(released) << c.name;
    EXPECT_EQ(released.error().message(), c.want) << c.name;
  }
  // Four cases with three operations each have run by now, and not one got as far as the token
  // exchange.
  EXPECT_EQ(stand_in_.Count("/auth/token"), 0);
}

TEST_F(ClientTest, HoldAndRelease) {
  stand_in_.Set("/api/pelmor/quiesce", {200, R"({"held":true})"});
  ASSERT_TRUE(Hold(ctx_, executor_, stand_in_.port()));
  EXPECT_EQ(stand_in_.LastBody("/api/pelmor/quiesce"), R"({"hold":true})");
  EXPECT_EQ(stand_in_.LastHeader("/api/pelmor/quiesce", "Content-Type"), "application/json");

  // Release has two layers: the call succeeds, and its value is the "held" field of the answer.
  // Here that is false, which means the hold had lapsed before it was released.
  stand_in_.Set("/api/pelmor/quiesce", {200, R"({"held":false})"});
  base::Result<bool> released = Release(ctx_, executor_, stand_in_.port());
  ASSERT_TRUE(released) << released.error().message();
  EXPECT_FALSE(*released);
  EXPECT_EQ(stand_in_.LastBody("/api/pelmor/quiesce"), R"({"hold":false})");

  // Hold and Release share one endpoint, so the error text carries the hold flag to tell which of
  // them failed.
  stand_in_.Set("/api/pelmor/quiesce", {409, R"({"message":"locked"})"});
  base::Status held = Hold(ctx_, executor_, stand_in_.port());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "hass quiesce(hold=true): HTTP 409");

  stand_in_.Set("/api/pelmor/quiesce", {503, "{}"});
  released = Release(ctx_, executor_, stand_in_.port());
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().message(), "hass quiesce(hold=false): HTTP 503");

  // A 200 whose body is not JSON is an error, not a false, so a caller cannot mistake it for a
  // lapsed hold.
  stand_in_.Set("/api/pelmor/quiesce", {200, "held"});
  released = Release(ctx_, executor_, stand_in_.port());
  ASSERT_FALSE(released);
  EXPECT_TRUE(released.error().message().starts_with(
      "hass quiesce(hold=false): the answer does not parse: "))
      << released.error().message();
}

// Two nudges in a row post two events: the client does not merge or suppress repeats.
TEST_F(ClientTest, NudgeFiresTheReconsiderEvent) {
  stand_in_.Set("/api/events/pelmor_reconsider", {200, R"({"message":"fired"})"});
  ASSERT_TRUE(Nudge(ctx_, executor_, stand_in_.port()));
  ASSERT_TRUE(Nudge(ctx_, executor_, stand_in_.port()));
  EXPECT_EQ(stand_in_.Count("/api/events/pelmor_reconsider"), 2);
  EXPECT_EQ(stand_in_.LastBody("/api/events/pelmor_reconsider"), "{}");

  stand_in_.Set("/api/events/pelmor_reconsider", {500, "{}"});
  base::Status nudged = Nudge(ctx_, executor_, stand_in_.port());
  ASSERT_FALSE(nudged);
  EXPECT_EQ(nudged.error().message(), "hass nudge: fire pelmor_reconsider: HTTP 500");
}

// "b2" is listed before "a1", so sorting by id would fail the test. The first entry also has a
// "title", a key Entry lacks, which the decoder has to ignore.
TEST_F(ClientTest, ReadinessListsEntriesInOrder) {
  stand_in_.Set("/api/config/config_entries/entry",
                {200, R"([{"entry_id":"b2","domain":"pelmor","state":"loaded","title":"x"},)"
                      R"({"entry_id":"a1","domain":"mqtt","state":"setup_retry"}])"});
  base::Result<std::vector<Entry>> got = Readiness(ctx_, executor_, stand_in_.port());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].entry_id, "b2");
  EXPECT_EQ((*got)[0].domain, "pelmor");
  EXPECT_EQ((*got)[1].state, "setup_retry");

  // A single object in place of the list is a decode error, not a list of one.
  stand_in_.Set("/api/config/config_entries/entry", {200, R"({"entry_id":"b2"})"});
  got = Readiness(ctx_, executor_, stand_in_.port());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("hass readiness: decode config entries: "));

  stand_in_.Set("/api/config/config_entries/entry", {502, ""});
  got = Readiness(ctx_, executor_, stand_in_.port());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "hass readiness: list config entries: HTTP 502");
}

// A port where nothing listens, and one whose listener takes connections but never answers.
TEST(ClientNoAnswerTest, RefusedAndSilentAreUnhealthy) {
  FakeExecutor executor;
  executor.files[kControlTokenPath] = {kToken, 0600};
  base::Context ctx = base::Context::Background();

  int refused = -1;
  {
    StandIn gone;
    refused = gone.port();
  }
  EXPECT_EQ(Health(ctx, executor, refused), kVerdictUnhealthy);
  // The exchange is the first request, so the error has its prefix and not the "hass nudge" one.
  base::Status nudged = Nudge(ctx, executor, refused);
  ASSERT_FALSE(nudged);
  EXPECT_TRUE(nudged.error().message().starts_with("hass: exchange token: "))
      << nudged.error().message();

  base::Result<base::Listener> silent = base::Listener::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(silent) << silent.error().message();
  // The port is what follows the last colon of the listener's address.
  int silent_port = std::stoi(silent->Address().substr(silent->Address().rfind(':') + 1));
  // The kernel completes the connection although nobody accepts it, so only the deadline ends the
  // wait for an answer. Without the 300 ms limit Health could block here.
  auto [bounded, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(300));
  EXPECT_EQ(Health(bounded, executor, silent_port), kVerdictUnhealthy);
  cancel();
}

}  // namespace
}  // namespace pelmor::hass
