/*
 * Drives sign-in by code through whole requests to a test dashboard, then checks both the answer
 * and the files left on disk. The handoff helper writes a code with a given age, and the
 * dashboard's clock is set by the tests, so expiry can be tried to the second. Later tests build
 * on a signed-in cookie to cover repeated sign-ins, a damaged or unreadable registry, revoking
 * devices and the cookie's attributes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "dashboard/account.h"
#include "dashboard/sessions.h"
#include "dashboard/test_support.h"
#include "dashboard/tokens.h"

namespace pelmor::dashboard {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using namespace std::chrono_literals;

// These are the messages without the newline that the handler ends them with, because the page
// shows them inside a paragraph.
constexpr char kNoCode[] = "no code is outstanding; run `pelmor open` on the machine to get one";
constexpr char kExpired[] =
    "that code has expired; run `pelmor open` on the machine for a fresh one";

// A refused sign-in is a page of the dashboard's own, saying why and offering the ways on.
void ExpectTurnedAway(const http::Response& r, const std::string& why, const std::string& what) {
  // The status and content type tell this page apart from the plain-text errors, and the body must
  // offer both ways on: asking to join and running the command.
  EXPECT_EQ(r.status, 403) << what;
  EXPECT_EQ(r.header.Get("Content-Type"), "text/html; charset=utf-8") << what;
  EXPECT_THAT(r.body, HasSubstr("<p>" + why + "</p>")) << what;
  EXPECT_THAT(r.body, HasSubstr("<form method=\"post\" action=\"/join\">")) << what;
  EXPECT_THAT(r.body, HasSubstr("run <code>sudo pelmor open</code>")) << what;
  EXPECT_THAT(r.body, HasSubstr("href=\"/app.css\"")) << what;
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

TEST(RedeemTest, TheCodeRefusesWhatItMust) {
  // Each case names the file's state, the code sent and the reason shown. The order of the checks
  // is visible in "expired and wrong", where expiry is reported although the code does not match
  // either.
  const struct {
    std::string what;
    std::function<void(test::TestDashboard&)> setup;
    std::string code;
    std::string body;
    // Whether the file exists afterwards. It is false where expiry removed it and also where there
    // was none to begin with.
    bool handoff_stays;
  } cases[] = {
      {"no file", [](auto&) {}, "c0de", kNoCode, false},
      {"bad JSON", [](auto& d) { d.dir.WriteFile("handoff.json", "{"); }, "c0de",
       "the handoff does not parse; run `pelmor open` again", true},
      {"no issued time", [](auto& d) { d.dir.WriteFile("handoff.json", R"({"code":"c0de"})"); },
       "c0de", kExpired, false},
      {"600 s and one more", [](auto& d) { d.Handoff("c0de", 601s); }, "c0de", kExpired, false},
      {"expired and wrong", [](auto& d) { d.Handoff("c0de", 601s); }, "nope", kExpired, false},
      {"wrong code", [](auto& d) { d.Handoff("c0de"); }, "c0df", "that is not the code", true},
      {"longer code", [](auto& d) { d.Handoff("c0de"); }, "c0de0", "that is not the code", true},
  };
  for (const auto& c : cases) {
    // A new dashboard for each case keeps a handoff that one case leaves in place from reaching
    // the next.
    test::TestDashboard d;
    c.setup(d);
    http::Response r = d.Get("/?code=" + c.code);
    ExpectTurnedAway(r, c.body, c.what);
    EXPECT_EQ(Exists(d.app.handoff_path), c.handoff_stays) << c.what;
    EXPECT_FALSE(r.header.Has("Set-Cookie")) << c.what;
  }
}

// The limit is inclusive: an age of 600 seconds signs in, while the table above refuses 601.
TEST(RedeemTest, AtExactlyTenMinutesTheCodeStillWorks) {
  test::TestDashboard d;
  d.Handoff("c0de", 600s);
  EXPECT_EQ(d.Get("/?code=c0de").status, 303);
}

TEST(RedeemTest, AWrongGuessKeepsTheCodeAndTheRightOneThenSignsIn) {
  test::TestDashboard d;
  d.Handoff("c0de", 0s, "Jane.Doe");
  EXPECT_EQ(d.Get("/?code=bad").status, 403);
  // Moves the clock to one second before the limit. The cookie's expiry below follows from it:
  // 12:00:00 plus 599 seconds is 12:09:59, and the date is a year on.
  d.now += 599s;
  http::Response r = d.Get("/?code=c0de");
  ASSERT_EQ(r.status, 303);
  EXPECT_EQ(r.header.Get("Location"), "/");
  EXPECT_FALSE(Exists(d.app.handoff_path));
  const std::string field = test::TestDashboard::SetCookieField(r, "pelmor_session");
  EXPECT_THAT(field, HasSubstr("; Path=/; Expires=Tue, 09 Mar 2027 12:09:59 GMT; HttpOnly; "
                               "SameSite=Lax"));
  // `pelmor_session=` is 15 characters long, so the token starts at offset 15 and runs for 64
  // lower-case hex digits.
  const std::string token = field.substr(15, 64);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Only the token's hash is on disk, in a file of mode 0600 in a folder of mode 0700.
  const std::string registry = d.dir.ReadFile("state/devices.json");
  EXPECT_EQ(registry.find(token), std::string::npos);
  EXPECT_THAT(registry, HasSubstr(HashToken(token)));
  // The registry is written indented by two spaces a level, and this pins that layout.
  EXPECT_THAT(registry, HasSubstr("{\n  \"devices\": [\n    {\n      \"id\": "));
  struct stat st;
  ASSERT_EQ(::stat(d.dir.Path("state/devices.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(d.dir.Path("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  base::Result<Account> account = ReadAccount(d.app);
  ASSERT_TRUE(account);
  // The name in the handoff was `Jane.Doe`: the username loses the dot and the capitals, and the
  // display name is the username with its first letter raised.
  EXPECT_EQ(account->username, "janedoe");
  EXPECT_EQ(account->name, "Janedoe");
  EXPECT_EQ(account->language, "en");
  EXPECT_EQ(d.Get("/devices", "pelmor_session=" + token).status, 200);
  // The token must not appear in the log either, since whoever holds it is signed in.
  for (const std::string& line : d.logs.Lines()) EXPECT_EQ(line.find(token), std::string::npos);
}

// The first sign-in removed the handoff, so the same link meets the answer that no code is
// outstanding. A browser that still has a valid session is sent to the front page instead, and
// keeps the cookie it has.
TEST(RedeemTest, ASecondRedemptionFindsNoCodeUnlessTheBrowserIsSignedIn) {
  test::TestDashboard d;
  const std::string cookie = d.SignIn();
  http::Response again = d.Get("/?code=c0de");
  ExpectTurnedAway(again, kNoCode, "a second redemption");
  http::Response signed_in = d.Get("/?code=c0de", cookie);
  EXPECT_EQ(signed_in.status, 303);
  EXPECT_EQ(signed_in.header.Get("Location"), "/");
  EXPECT_FALSE(signed_in.header.Has("Set-Cookie"));
}

// Three sign-ins leave two entries, because the third sends the first one's cookie. The old entry
// goes and the new one is added at the end, so the other browser moves up to index 0.
TEST(RedeemTest, SigningInAgainReplacesTheBrowsersEntry) {
  test::TestDashboard d;
  const std::string first = d.SignIn();
  const std::string other = d.SignIn();
  const std::string again = d.SignIn(first);
  std::optional<Registry> registry = ReadRegistry(d.app);
  ASSERT_TRUE(registry);
  ASSERT_THAT(registry->devices, SizeIs(2));
  // Cutting 15 characters takes the cookie's name and equals sign off and leaves the bare token to
  // hash.
  EXPECT_EQ(registry->devices[0].hash, HashToken(other.substr(15)));
  EXPECT_EQ(registry->devices[1].hash, HashToken(again.substr(15)));
  EXPECT_EQ(d.Get("/devices", first).status, 401);
}

// A request may carry two cookies of the same name. The order decides: a good token behind a bad
// one is not tried.
TEST(RedeemTest, OnlyTheFirstSessionCookieCounts) {
  test::TestDashboard d;
  const std::string good = d.SignIn();
  EXPECT_EQ(d.Get("/devices", good + "; pelmor_session=" + std::string(64, 'a')).status, 200);
  EXPECT_EQ(d.Get("/devices", "pelmor_session=" + std::string(64, 'a') + "; " + good).status, 401);
}

// The handoff's `root` is recorded as `owner`, and a later handoff for another user leaves the
// file byte for byte as it was.
TEST(RedeemTest, AnExistingUserRecordIsKept) {
  test::TestDashboard d;
  d.Handoff("c0de", 0s, "root");
  ASSERT_EQ(d.Get("/?code=c0de").status, 303);
  const std::string first = d.dir.ReadFile("state/account.json");
  EXPECT_THAT(first, HasSubstr(R"("username": "owner")"));
  EXPECT_THAT(first, HasSubstr(R"("name": "Owner")"));
  d.Handoff("c0de", 0s, "someone");
  ASSERT_EQ(d.Get("/?code=c0de").status, 303);
  EXPECT_EQ(d.dir.ReadFile("state/account.json"), first);
}

// A registry that does not decode refuses every browser; the code proves someone is at the PC,
// so its redemption sets the file aside and starts a new one.
TEST(RedeemTest, ADamagedRegistryIsSetAsideByARedemption) {
  test::TestDashboard d;
  const std::string before = d.SignIn();
  // The JSON is cut off in the middle of the list, so the file can be read but not decoded.
  d.dir.WriteFile("state/devices.json", "{\"devices\": [");
  EXPECT_EQ(d.Get("/devices", before).status, 401);

  // Approving a join does not prove presence: it fails and leaves the file.
  ASSERT_EQ(d.Post("/join", "").status, 303);
  // The session check already fails here, because the cookie cannot be looked up in a registry
  // that does not decode.
  EXPECT_EQ(d.Post("/devices/approve", "code=" + d.app.pending.begin()->first, before).status, 401);

  const std::string after = d.SignIn();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(d.Get("/devices", after).status, 200);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(d.dir.Path("state"))) {
    names.push_back(e.path().filename());
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names,
              ElementsAre("account.json", "devices.json", "devices.json.damaged-20260309T120000Z"));
  // The old content survives unchanged under a name that carries the clock's time.
  EXPECT_EQ(d.dir.ReadFile("state/devices.json.damaged-20260309T120000Z"), "{\"devices\": [");
  EXPECT_THAT(d.logs.Lines(),
              ::testing::Contains(
                  "dashboard: devices.json does not parse (unexpected end of JSON input); set "
                  "aside as devices.json.damaged-20260309T120000Z"));
}

TEST(RedeemTest, AnUnreadableRegistryStillFails) {
  test::TestDashboard d;
  // A folder in the file's place makes the read itself fail. That is not taken for damage, so
  // nothing is set aside and the sign-in ends in an error.
  std::filesystem::create_directories(d.dir.Path("state/devices.json"));
  d.Handoff("c0de");
  http::Response r = d.Get("/?code=c0de");
  EXPECT_EQ(r.status, 500);
  // The handler's text already ends in a newline and the plain error adds another, hence two.
  EXPECT_EQ(r.body, "could not register this device\n\n");
  EXPECT_THAT(d.logs.Lines(), ::testing::Contains(HasSubstr("dashboard: register device: ")));
}

// Two devices sign in and the first does the revoking: first the other device, then the same one
// again, then itself.
TEST(RevokeTest, RevokingAnotherRowGoesBackAndOwnRowSignsOut) {
  test::TestDashboard d;
  const std::string mine = d.SignIn();
  const std::string other = d.SignIn();
  std::optional<Registry> registry = ReadRegistry(d.app);
  ASSERT_TRUE(registry);
  // Entries stand in the order of sign-in. The ids are copied out because both are needed after
  // the registry file has changed.
  const std::string mine_id = registry->devices[0].id, other_id = registry->devices[1].id;

  // The Referer is what sends the answer back to the devices page rather than to the front page.
  http::Response r = d.Post("/devices/revoke", "id=" + other_id, mine,
                            {{"Referer", "https://pelmor.local/devices"}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header.Get("Location"), "/devices");
  EXPECT_FALSE(r.header.Has("Set-Cookie"));
  EXPECT_EQ(d.Get("/", other).status, 401);

  http::Response missing = d.Post("/devices/revoke", "id=" + other_id, mine);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "no such device\n\n");

  // Revoking the device that asks also clears its cookie, with an empty value and Max-Age=0, and
  // leads to the front page.
  http::Response own = d.Post("/devices/revoke", "id=" + mine_id, mine);
  EXPECT_EQ(own.status, 303);
  EXPECT_EQ(own.header.Get("Location"), "/");
  EXPECT_EQ(test::TestDashboard::SetCookieField(own, "pelmor_session"),
            "pelmor_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_EQ(d.Get("/", mine).status, 401);
}

// The proxy's header alone adds the Secure attribute; the plain request tested earlier gets
// HttpOnly followed directly by SameSite.
TEST(SessionTest, CookiesAreSecureBehindAnHttpsProxy) {
  test::TestDashboard d;
  d.Handoff("c0de");
  http::Response r = d.Get("/?code=c0de", "", {{"X-Forwarded-Proto", "https"}});
  EXPECT_THAT(test::TestDashboard::SetCookieField(r, "pelmor_session"),
              HasSubstr("; HttpOnly; Secure; SameSite=Lax"));
}

}  // namespace
}  // namespace pelmor::dashboard
