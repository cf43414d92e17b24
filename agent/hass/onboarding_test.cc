#include "agent/hass/onboarding.h"

#include "agent/hass/client.h"
#include "agent/hass/stand_in.h"
#include "gtest/gtest.h"

namespace pelmor::hass {
namespace {

using testing::StandIn;

// Googletest builds a new fixture for each TEST_F, so answers and recorded requests do not carry
// over between tests.
class OnboardingTest : public ::testing::Test {
 protected:
  base::Context ctx_ = base::Context::Background();
  StandIn stand_in_;
};

struct StepsCase {
  std::string name;
  StandIn::Answer answer;
  std::map<std::string, bool> want;
  std::string error;  // empty: success
};

TEST_F(OnboardingTest, StepsFromEachAnswer) {
  const std::map<std::string, bool> all_done = {
      {"analytics", true}, {"core_config", true}, {"integration", true}, {"user", true}};
  // An empty list and a 404 both succeed but mean opposite things: the first gives no steps, which
  // Done() counts as not done, the second gives four finished ones.
  const std::vector<StepsCase> cases = {
      {"a list",
       {200, R"([{"step":"user","done":true},{"step":"core_config","done":false}])"},
       {{"core_config", false}, {"user", true}},
       ""},
      {"an empty list", {200, "[]"}, {}, ""},
      {"onboarding over", {404, "Not Found"}, all_done, ""},
      {"another status", {500, "{}"}, {}, "hass: onboarding status: HTTP 500"},
      {"not a list", {200, R"({"step":"user"})"}, {}, "hass: decode onboarding status: "},
  };
  for (const StepsCase& c : cases) {
    stand_in_.Set("/api/onboarding", c.answer);
    base::Result<Steps> got = OnboardingSteps(ctx_, stand_in_.base());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->done, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // A prefix is enough here because the decode error goes on with the parser's own words after
      // "status: ".
      EXPECT_TRUE(got.error().message().starts_with(c.error))
          << c.name << ": " << got.error().message();
    }
  }
  // Read after the loop, so it speaks for the request of the last case.
  EXPECT_EQ(stand_in_.LastHeader("/api/onboarding", "Authorization"), "");
  // Nothing is expected to listen on port 1, so the connection itself fails; the error keeps the
  // same prefix as a bad status.
  base::Result<Steps> closed = OnboardingSteps(ctx_, "http://127.0.0.1:1");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().message().starts_with("hass: onboarding status: "));
}

// The half-done value separates the two questions: Has("user") is true while Done() is false,
// because core_config is still open.
TEST(StepsTest, DoneNeedsAtLeastOneStepAndEveryStepDone) {
  EXPECT_FALSE(Steps{}.Done());
  EXPECT_FALSE(Steps{}.Has("user"));
  EXPECT_TRUE((Steps{{{"user", true}}}).Done());
  const Steps half{{{"user", true}, {"core_config", false}}};
  EXPECT_FALSE(half.Done());
  EXPECT_TRUE(half.Has("user"));
  EXPECT_FALSE(half.Has("core_config"));
}

TEST_F(OnboardingTest, CreateUserSendsTheFieldsInOrderWithoutCredentials) {
  stand_in_.Set("/api/onboarding/users", {200, R"({"auth_code":"first-code"})"});
  base::Result<std::string> code =
      CreateUser(ctx_, stand_in_.base(), "Ana <Ö>", "ana", "pw", "http://x/", "de");
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, "first-code");
  // The bytes Go's encoder writes for the same record.
  EXPECT_EQ(stand_in_.LastBody("/api/onboarding/users"),
            R"({"client_id":"http://x/","language":"de","name":"Ana \u003cÖ\u003e",)"
            R"("password":"pw","username":"ana"})");
  EXPECT_EQ(stand_in_.LastHeader("/api/onboarding/users", "Content-Type"), "application/json");
  EXPECT_EQ(stand_in_.LastHeader("/api/onboarding/users", "Authorization"), "");

  // A 200 with an empty code must still fail, or the caller would go on to sign in with nothing.
  stand_in_.Set("/api/onboarding/users", {200, R"({"auth_code":""})"});
  code = CreateUser(ctx_, stand_in_.base(), "A", "a", "pw", "http://x/", "en");
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().message(), "hass: the user step returned no auth code");
  stand_in_.Set("/api/onboarding/users", {403, R"({"message":"User step already done"})"});
  code = CreateUser(ctx_, stand_in_.base(), "A", "a", "pw", "http://x/", "en");
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().message(), "hass: create user: HTTP 403");
  // The status can be read from the error itself, so a caller need not parse the message to tell a
  // 403 apart.
  EXPECT_EQ(HttpStatusCode(code.error()), 403);
}

TEST_F(OnboardingTest, AnalyticsAndCoreStateCarryTheAccessToken) {
  for (int status : {200, 403}) {
    stand_in_.Set("/api/onboarding/analytics", {status, "{}"});
    EXPECT_TRUE(MarkAnalytics(ctx_, stand_in_.base(), testing::kStandInAccess)) << status;
  }
  EXPECT_EQ(stand_in_.LastBody("/api/onboarding/analytics"), "{}");
  EXPECT_EQ(stand_in_.LastHeader("/api/onboarding/analytics", "Content-Type"), "application/json");
  // The path still answers 403, which would pass as already answered, so the 401 shows that the
  // token was refused first.
  base::Status refused = MarkAnalytics(ctx_, stand_in_.base(), "other-token");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "hass: mark analytics: HTTP 401");

  // A core that is still starting is a successful answer; the caller has to compare the text
  // itself.
  stand_in_.Set("/api/config", {200, R"({"state":"NOT_RUNNING","version":"2026.12"})"});
  base::Result<std::string> state = CoreState(ctx_, stand_in_.base(), testing::kStandInAccess);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(*state, "NOT_RUNNING");
  stand_in_.Set("/api/config", {502, ""});
  state = CoreState(ctx_, stand_in_.base(), testing::kStandInAccess);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message(), "hass: core state: HTTP 502");
  // The bare word is not valid JSON, so a 200 still ends in a decode error.
  stand_in_.Set("/api/config", {200, "RUNNING"});
  state = CoreState(ctx_, stand_in_.base(), testing::kStandInAccess);
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().message().starts_with("hass: decode config: "));
}

struct MintCase {
  std::string name;
  StandIn::Answer answer;
  std::string code;
  std::string error;
  // The sentinel the error must match through Is(); null where the case expects a plain error.
  const base::Sentinel* is = nullptr;
};

TEST_F(OnboardingTest, MintLoginAnswers) {
  const std::vector<MintCase> cases = {
      {"a code", {200, R"({"auth_code":"owner-code"})"}, "owner-code", ""},
      {"no integration", {404, "Not Found"}, "", std::string(kErrNoMinter.text), &kErrNoMinter},
      {"no owner",
       {409, R"({"message":"no owner"})"},
       "",
       std::string(kErrNoOwner.text),
       &kErrNoOwner},
      {"another status", {500, "{}"}, "", "hass: mint login: HTTP 500"},
      {"an empty code", {200, R"({"auth_code":""})"}, "", "hass: the minter returned no auth code"},
  };
  for (const MintCase& c : cases) {
    stand_in_.Set("/api/pelmor/login", c.answer);
    base::Result<std::string> got =
        MintLogin(ctx_, stand_in_.base(), testing::kStandInAccess, "http://h.local/");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.code) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // These texts hold no parser wording, so the whole message is compared.
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      if (c.is) {
        EXPECT_TRUE(got.error().Is(*c.is)) << c.name;
      }
    }
  }
  EXPECT_EQ(stand_in_.LastBody("/api/pelmor/login"), R"({"client_id":"http://h.local/"})");
  EXPECT_EQ(stand_in_.LastHeader("/api/pelmor/login", "Authorization"), "Bearer access-1");
}

}  // namespace
}  // namespace pelmor::hass
