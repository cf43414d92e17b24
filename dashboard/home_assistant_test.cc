/*
 * Runs the Home Assistant bridge behind a test dashboard, against a StandIn that gives set answers
 * on Home Assistant's paths and counts what it is asked. HomeAssistantTest starts from a running
 * Home Assistant without a first user and a signed-in household; its tests change an answer or a
 * file, press the open button or fetch a page, and check the reply, the log and the counts.
 * ClaimTest lets an install start the claim and also runs the watch on a thread. Answers and
 * counts last for a whole test, so the table-driven tests set their answers again before each
 * case.
 */
#include "dashboard/home_assistant.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "agent/hass/client.h"
#include "agent/hass/sign_in_url.h"
#include "agent/hass/stand_in.h"
#include "base/http/test_support.h"
#include "base/process.h"
#include "base/read_file.h"
#include "dashboard/account.h"
#include "dashboard/file_exec.h"
#include "dashboard/state_file.h"
#include "dashboard/test_support.h"
#include "testing/peer.h"

namespace pelmor::dashboard {
namespace {

using hass::testing::StandIn;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// kLocal is the name FindHomeAssistant derives from the entry's own name; kRemoteHost ends in the
// domain the fixture sets, which is how it is told apart as the remote name.
constexpr char kLocal[] = "http://pelmor-home-assistant.local";
constexpr char kRemoteHost[] = "home-assistant.oak-7.pelmor.example";
constexpr char kUsersPath[] = "/api/onboarding/users";

// The starting state lets a press succeed by making the first user; a test then breaks or advances
// one part of it. Members are public so that the `set` functions in the case tables can reach
// them.
class HomeAssistantTest : public ::testing::Test {
 public:
  HomeAssistantTest() {
    d.app.domain = "pelmor.example";
    d.app.nesk_path = d.dir.Path("nesk.json");
    d.app.token_path = d.dir.Path("hass-token");
    d.app.hass_retry = std::chrono::milliseconds(5);
    d.dir.WriteFile("hass-token", "control-token\n");
    Routed();
    cookie = d.SignIn();
    WriteAccount();
    ha.Set("/auth/token", {200, R"({"access_token":"access-1"})"});
    ha.Set("/api/config", {200, R"({"state":"RUNNING"})"});
    ha.Set("/api/onboarding", {200, kFresh});
    ha.Set(kUsersPath, {200, R"({"auth_code":"first-code"})"});
    ha.Set("/api/onboarding/analytics", {200, "{}"});
    ha.Set("/api/pelmor/login", {200, R"({"auth_code":"owner-code"})"});
  }
  // Replaces the routes table whole, as converge does, so that no reader meets half of it.
  void PublishRoutes(std::string_view text) {
    // The new file lies in the same directory, so the rename stays within one filesystem and swaps
    // the table in a single step.
    d.dir.WriteFile("routes.json.new", text);
    std::filesystem::rename(d.dir.Path("routes.json.new"), d.dir.Path("routes.json"));
  }
  void Routed(std::string extra = "") {
    PublishRoutes(fmt::format(R"({{"apps":[{{"name":"home-assistant","hosts":)"
                              R"(["pelmor-home-assistant.local","{}"],"address":"127.0.0.1",)"
                              R"("routes":[{{"listen":"name","to":"http://:{}/"}}]{}}}]}})",
                              kRemoteHost, ha.port(), extra));
  }
  void WriteAccount() {
    Account household{"abcdefghijklmnop", "ana", "Ana Lima", "pt-BR"};
    ASSERT_TRUE(WriteState(d.app.state_path, kAccountFile, household));
  }
  // Origin is added to whatever the test passes; a press with a foreign one is turned away with
  // 403 before the bridge is reached.
  http::Response Press(std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Origin", "http://pelmor.local");
    return d.Post("/open/home-assistant", "", cookie, std::move(headers));
  }

  static constexpr char kFresh[] =
      R"([{"step":"user","done":false},{"step":"core_config","done":false}])";
  StandIn ha;
  test::TestDashboard d;
  std::string cookie;
};

TEST_F(HomeAssistantTest, FindsItsAddressAndNames) {
  std::optional<HomeAssistant> found = FindHomeAssistant(d.app);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->base, ha.base());
  EXPECT_EQ(found->port, ha.port());
  EXPECT_EQ(found->host, "pelmor-home-assistant.local");
  EXPECT_EQ(found->nesk_host, kRemoteHost);

  // Each table takes away one thing FindHomeAssistant needs; the empty one stands for a missing
  // file. A press has to answer the same 404 to all of them.
  const std::vector<std::pair<std::string, std::string>> none = {
      {"no table", ""},
      {"does not parse", "[broken"},
      {"not there", R"({"apps":[{"name":"mealie"}]})"},
      {"no host names",
       R"({"apps":[{"name":"home-assistant","address":"127.0.0.1","routes":[{"listen":"name","to":"http://:1/"}]}]})"},
      {"no name route", R"({"apps":[{"name":"home-assistant","hosts":["h.local"]}]})"},
  };
  for (const auto& [name, table] : none) {
    if (table.empty()) {
      std::filesystem::remove(d.dir.Path("routes.json"));
    } else {
      d.dir.WriteFile("routes.json", table);
    }
    EXPECT_FALSE(FindHomeAssistant(d.app)) << name;
    http::Response r = Press();
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_EQ(r.body, "Home Assistant is not installed on this machine\n") << name;
  }
  EXPECT_THAT(d.logs.Lines(), Contains(HasSubstr("dashboard: routes: ")));
}

// Follows the first press from the record to the redirect: the code in the Location is the one the
// user request returned, and no login is minted.
TEST_F(HomeAssistantTest, FirstOpenMakesTheUserFromTheHouseholdsRecord) {
  http::Response r = Press();
  ASSERT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(r.header.Get("Location"), hass::OnboardingURL(kLocal, "first-code"));
  const std::string sent = ha.LastBody(kUsersPath);
  // The password is random, so the body is matched on both sides of it: up to its opening quote
  // here, from its closing quote below.
  EXPECT_THAT(sent, HasSubstr(R"({"client_id":"http://pelmor-home-assistant.local/",)"
                              R"("language":"pt-BR","name":"Ana Lima","password":")"));
  EXPECT_THAT(sent, HasSubstr(R"(","username":"ana"})"));
  EXPECT_EQ(ha.Count("/api/onboarding/analytics"), 1);
  EXPECT_EQ(ha.Count("/api/pelmor/login"), 0);
  // The password is neither shown nor logged.
  const size_t at = sent.find(R"("password":")") + 12;
  // `at` is past the 12 characters of `"password":"`, on the first one of the password, which runs
  // to the next quote.
  const std::string password = sent.substr(at, sent.find('"', at) - at);
  EXPECT_EQ(password.size(), 20u);
  EXPECT_THAT(r.body, Not(HasSubstr(password)));
  for (const std::string& line : d.logs.Lines()) EXPECT_THAT(line, Not(HasSubstr(password)));

  // A failed analytics step does not stop the open.
  ha.Set("/api/onboarding/analytics", {500, "{}"});
  EXPECT_EQ(Press().status, 303);
  EXPECT_THAT(d.logs.Lines(),
              Contains("dashboard: analytics step: hass: mark analytics: HTTP 500 (HA will ask; "
                       "the defaults are off)"));
}

// One state and the answer to a press in it. `body` is compared for an error and `location` for a
// 303; an empty `log` leaves the log unchecked.
struct PressCase {
  std::string name;
  std::function<void(HomeAssistantTest&)> set;
  int status;
  std::string body{};      // for an error answer
  std::string location{};  // for a redirect
  std::string log{};       // a line the press logs
};

// The refusals follow the order of the checks in open() and then openAsOwner(), each case passing
// the checks before its own.
TEST_F(HomeAssistantTest, EachStateAnswersAsItAllows) {
  const std::string onboarding_page = std::string(kLocal) + "/onboarding.html";
  const std::string front = std::string(kLocal) + "/";
  const std::string user_only =
      R"([{"step":"user","done":true},{"step":"core_config","done":false}])";
  const std::vector<PressCase> cases = {
      {"not answering",
       [](auto& t) {
         t.ha.Set("/api/onboarding", {500, ""});
       },
       503, "Home Assistant is not answering yet; try again in a moment\n"},
      {"no control token", [](auto& t) { std::filesystem::remove(t.d.dir.Path("hass-token")); },
       503, "Home Assistant's control channel is not up yet; try again in a moment\n"},
      {"token refused",
       [](auto& t) {
         t.ha.Set("/auth/token", {400, "{}"});
       },
       503, "Home Assistant's control channel is not up yet; try again in a moment\n"},
      {"still starting",
       [](auto& t) {
         t.ha.Set("/api/config", {200, R"({"state":"NOT_RUNNING"})"});
       },
       409, "Home Assistant is still starting; try again in a moment\n"},
      {"state unreadable",
       [](auto& t) {
         t.ha.Set("/api/config", {500, ""});
       },
       409, "Home Assistant is still starting; try again in a moment\n"},
      {"no household record",
       [](auto& t) { std::filesystem::remove(t.d.app.state_path + "/" + kAccountFile); }, 409,
       "Home Assistant's first user is made from your Pelmor profile, which is not written yet; "
       "run `pelmor open` on the machine\n"},
      {"user refused",
       [](auto& t) {
         t.ha.Set(kUsersPath, {403, "{}"});
       },
       502, "Home Assistant refused the first user; it may already be set up\n", "",
       "dashboard: user step: hass: create user: HTTP 403"},
      {"empty steps count as a first open",
       [](auto& t) {
         // No step called "user" is reported done, so this goes the way of a fresh install.
         t.ha.Set("/api/onboarding", {200, "[]"});
       },
       303, "", hass::OnboardingURL(kLocal, "first-code")},
      {"onboarding over",
       [](auto& t) {
         // A 404 on the steps reads as onboarding finished: both Has("user") and Done() hold, and
         // the owner's code goes into a LoginURL.
         t.ha.Set("/api/onboarding", {404, ""});
       },
       303, "", hass::LoginURL(kLocal, "owner-code")},
      {"onboarding half done",
       [user_only](auto& t) {
         // The owner's code is minted here too, but the browser is sent back into onboarding to
         // finish it.
         t.ha.Set("/api/onboarding", {200, user_only});
       },
       303, "", hass::OnboardingURL(kLocal, "owner-code")},
      {"no owner, half done",
       [user_only](auto& t) {
         t.ha.Set("/api/onboarding", {200, user_only});
         t.ha.Set("/api/pelmor/login", {409, "{}"});
       },
       409,
       "Home Assistant has no owner account to log you in as; open " + onboarding_page +
           " and log in with a password\n"},
      {"no owner",
       [](auto& t) {
         t.ha.Set("/api/onboarding", {404, ""});
         t.ha.Set("/api/pelmor/login", {409, "{}"});
       },
       409,
       "Home Assistant has no owner account to log you in as; open " + front +
           " and log in with a password\n"},
      {"no integration",
       [](auto& t) {
         t.ha.Set("/api/onboarding", {404, ""});
         t.ha.Set("/api/pelmor/login", {404, "{}"});
       },
       502,
       "this Home Assistant is not running the pelmor integration; open " + front +
           " and log in with a password\n"},
      {"no login otherwise",
       [](auto& t) {
         // Any other failure of the login path gets the general message, and its HTTP status shows
         // up only in the log.
         t.ha.Set("/api/onboarding", {404, ""});
         t.ha.Set("/api/pelmor/login", {503, "{}"});
       },
       502, "Home Assistant did not issue a login; open " + front + " and log in with a password\n",
       "", "dashboard: mint login: hass: mint login: HTTP 503"},
  };
  for (const PressCase& c : cases) {
    // Everything a case may have changed is put back first, the token file and the household's
    // record included, and only then does the case make its own change.
    ha.Set("/auth/token", {200, R"({"access_token":"access-1"})"});
    ha.Set("/api/config", {200, R"({"state":"RUNNING"})"});
    ha.Set("/api/onboarding", {200, kFresh});
    ha.Set(kUsersPath, {200, R"({"auth_code":"first-code"})"});
    ha.Set("/api/pelmor/login", {200, R"({"auth_code":"owner-code"})"});
    d.dir.WriteFile("hass-token", "control-token\n");
    WriteAccount();
    c.set(*this);
    http::Response r = Press();
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 303) {
      EXPECT_EQ(r.header.Get("Location"), c.location) << c.name;
    } else {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
    if (!c.log.empty()) {
      EXPECT_THAT(d.logs.Lines(), Contains(c.log)) << c.name;
    }
  }
  // The owner's code is minted for the origin's client id.
  EXPECT_EQ(ha.LastBody("/api/pelmor/login"),
            R"({"client_id":"http://pelmor-home-assistant.local/"})");
}

// Onboarding is over throughout, so each press answers with a LoginURL and the Location shows the
// origin chosen by HassOrigin.
TEST_F(HomeAssistantTest, TheOriginFollowsTheNameTheBrowserCameIn) {
  Nesk n;
  n.state = "registered";
  n.name = "oak-7.pelmor.example";
  d.dir.WriteFile("nesk.json", *base::EncodeJson(n));
  ha.Set("/api/onboarding", {404, ""});
  struct Case {
    std::string host, proto, origin;
  } cases[] = {
      {"pelmor.local", "", kLocal},
      {"pelmor.local", "https", "https://pelmor-home-assistant.local"},
      {"OAK-7.pelmor.example:443", "https", std::string("https://") + kRemoteHost},
      {"oak-7.pelmor.example", "HTTPS", std::string("http://") + kRemoteHost},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", c.host}};
    if (!c.proto.empty()) headers.emplace_back("X-Forwarded-Proto", c.proto);
    // Host differs from case to case, so this header instead of a fixed Origin marks the request
    // as coming from our own page.
    headers.emplace_back("Sec-Fetch-Site", "same-origin");
    http::Response r = d.Post("/open/home-assistant", "", cookie, headers);
    EXPECT_EQ(r.header.Get("Location"), hass::LoginURL(c.origin, "owner-code")) << c.host;
  }
  // Without a remote name of its own in the table, the local name serves every request.
  d.dir.WriteFile(
      "routes.json",
      fmt::format(R"({{"apps":[{{"name":"home-assistant","hosts":["pelmor-home-assistant.local"],)"
                  R"("address":"127.0.0.1","routes":[{{"listen":"name","to":"http://:{}/"}}]}}]}})",
                  ha.port()));
  http::Response r = d.Post("/open/home-assistant", "", cookie,
                            {{"Host", "oak-7.pelmor.example"}, {"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(r.header.Get("Location"), hass::LoginURL(kLocal, "owner-code"));
}

TEST_F(HomeAssistantTest, ItsOwnPageSaysWhereTheHomeReachesIt) {
  http::Response page = d.Get("/apps/home-assistant", cookie);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_THAT(page.body, HasSubstr("<dt>Address</dt><dd><code>pelmor-home-assistant.local</code> "
                                   "on your home network.</dd>"));
  // Through the registered name, the address is the one under that name.
  Nesk n;
  n.state = "registered";
  n.name = "oak-7.pelmor.example";
  d.dir.WriteFile("nesk.json", *base::EncodeJson(n));
  http::Response remote = d.Get("/apps/home-assistant", cookie, {{"Host", "oak-7.pelmor.example"}});
  ASSERT_EQ(remote.status, 200) << remote.body;
  EXPECT_THAT(remote.body, HasSubstr(std::string("<code>") + kRemoteHost + "</code>"));
}

// Without a cookie the answer is 401, and with a foreign Origin it is 403 even for a signed-in
// browser. The count of zero shows that both were stopped before Home Assistant was asked for its
// steps.
TEST_F(HomeAssistantTest, NeedsASessionAndOurOwnPage) {
  EXPECT_EQ(d.Post("/open/home-assistant", "", "", {{"Origin", "http://pelmor.local"}}).status,
            401);
  EXPECT_EQ(d.Post("/open/home-assistant", "", cookie, {{"Origin", "http://evil.example"}}).status,
            403);
  EXPECT_EQ(ha.Count("/api/onboarding"), 0);
}

struct LineCase {
  std::string name;
  StandIn::Answer steps, config;
  std::string card;    // the app card's state line on the Apps page
  std::string status;  // the home page's status line
  bool open_enabled;   // the home list's Open button
  bool polls;          // the card and the home list still ask again
};

// The cases walk through a start in order: none of the line's flags, then `reachable`, then
// `running` as well, and last `onboarded`.
TEST_F(HomeAssistantTest, TheLineFollowsHowFarItHasCome) {
  const StandIn::Answer running{200, R"({"state":"RUNNING"})"};
  const StandIn::Answer starting{200, R"({"state":"NOT_RUNNING"})"};
  const std::vector<LineCase> cases = {
      {"not answering",
       {502, ""},
       {502, ""},
       "Starting…",
       "Home Assistant is starting.",
       false,
       true},
      {"answering, not running",
       {200, kFresh},
       starting,
       "Almost ready — Home Assistant is still starting.",
       "Home Assistant is starting.",
       false,
       true},
      {"waiting for its first user",
       {200, kFresh},
       running,
       "Ready for its first open.",
       "Everything is running.",
       true,
       false},
      {"onboarded",
       {404, ""},
       running,
       R"(Running at <a href="http://pelmor-home-assistant.local/">pelmor-home-assistant.local</a>)",
       "Everything is running.",
       true,
       false},
  };
  for (const LineCase& c : cases) {
    ha.Set("/api/onboarding", c.steps);
    ha.Set("/api/config", c.config);
    const std::string apps = d.Get("/apps", cookie).body;
    EXPECT_THAT(apps, HasSubstr(c.card)) << c.name;
    EXPECT_THAT(apps, HasSubstr(R"(action="/open/home-assistant" target="_blank")")) << c.name;
    EXPECT_THAT(apps, HasSubstr("Open Home Assistant")) << c.name;
    const std::string home = d.Get("/", cookie).body;
    EXPECT_THAT(home, HasSubstr(c.status)) << c.name;
    // 502 on the steps is the one case where Home Assistant does not answer; the home page then
    // has no open form at all, not even one with a disabled button.
    const bool reachable = c.steps.status != 502;
    EXPECT_EQ(home.find(R"(action="/open/home-assistant")") != std::string::npos, reachable)
        << c.name;
    EXPECT_EQ(home.find(R"(data-size="sm" disabled>Open</button>)") != std::string::npos,
              reachable && !c.open_enabled)
        << c.name;
    EXPECT_EQ(home.find(">Starting</span>") != std::string::npos, c.polls) << c.name;

    // These two fragments are what the pages poll. While there is something to wait for they carry
    // their own hx-get, so htmx asks again; a 204 brings no new content.
    http::Response card = d.Get("/f/app?app=home-assistant", cookie);
    http::Response list = d.Get("/f/apps-running", cookie);
    if (c.polls) {
      EXPECT_EQ(card.status, 200) << c.name;
      EXPECT_THAT(card.body, HasSubstr(R"(hx-get="/f/app?app=home-assistant")")) << c.name;
      EXPECT_EQ(list.status, 200) << c.name;
      EXPECT_THAT(list.body, HasSubstr(R"(hx-get="/f/apps-running")")) << c.name;
    } else {
      // Running and nothing installs: the page reloads once and stops asking.
      EXPECT_EQ(card.status, 204) << c.name;
      EXPECT_EQ(card.header.Get("HX-Refresh"), "true") << c.name;
      EXPECT_EQ(list.status, 204) << c.name;
    }
  }
  // The line's questions are the bridge's: no first user is made by looking.
  EXPECT_EQ(ha.Count(kUsersPath), 0);
}

// Adds what an install needs on top of the fixture: a listed, available Home Assistant in the
// catalog. The routes entry is already there, so the claim finds Home Assistant as soon as the
// install ends.
class ClaimTest : public HomeAssistantTest {
 public:
  ClaimTest() {
    CatalogApp entry;
    entry.name = "home-assistant";
    entry.title = "Home Assistant";
    entry.available = true;
    d.Listed({entry});
  }
  // Installs Home Assistant from its card and waits for the install's task to end.
  void Install(std::string target = "/install/home-assistant", std::string body = "") {
    http::Response r = d.Post(target, std::move(body), cookie, {{"Origin", "http://pelmor.local"}});
    ASSERT_EQ(r.status, 303) << r.body;
    // The claim runs within the install's task, so when this returns the claim has ended too and
    // its requests and log lines can be checked.
    d.app.tasks.Wait();
  }
  std::vector<std::string> UserSteps() {
    std::vector<std::string> lines;
    for (const std::string& line : d.logs.Lines()) {
      if (line.starts_with("dashboard: user step: ")) lines.push_back(line);
    }
    return lines;
  }
};

// Home Assistant answers as starting three times and then as running; the claim has to keep
// trying, make one user and leave nothing in the log.
TEST_F(ClaimTest, TheFirstUserIsMadeRightAfterTheInstallOnceItRuns) {
  std::atomic<int> configs = 0;
  ha.SetHook([&](const std::string& path) -> std::optional<StandIn::Answer> {
    // Questions 1 to 3 are answered here; the fourth falls through to the fixture's RUNNING, which
    // gives the count of 4 checked below.
    if (path == "/api/config" && ++configs <= 3) {
      return StandIn::Answer{200, R"({"state":"NOT_RUNNING"})"};
    }
    // Making the user also flips the steps, as a real Home Assistant would, so the press at the
    // end finds an owner.
    if (path == kUsersPath) {
      ha.Set("/api/onboarding",
             {200, R"([{"step":"user","done":true},{"step":"core_config","done":false}])"});
    }
    return std::nullopt;
  });
  Install("/install", "app=home-assistant&app=files");
  EXPECT_EQ(configs.load(), 4);
  EXPECT_EQ(ha.Count(kUsersPath), 1);
  EXPECT_THAT(ha.LastBody(kUsersPath),
              HasSubstr(R"({"client_id":"http://pelmor-home-assistant.local/",)"
                        R"("language":"pt-BR","name":"Ana Lima","password":")"));
  EXPECT_EQ(ha.Count("/api/onboarding/analytics"), 1);
  // Attempts that fail only because Home Assistant is not up yet are retried without a log line.
  EXPECT_TRUE(UserSteps().empty());

  // The household's first press finds the owner and signs in as it.
  http::Response r = Press();
  ASSERT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(r.header.Get("Location"), hass::OnboardingURL(kLocal, "owner-code"));
  EXPECT_EQ(ha.Count(kUsersPath), 1);
  EXPECT_EQ(ha.Count("/api/pelmor/login"), 1);
}

// One ending of the claim, with `users` and `onboarding` counted from just before the case's
// install; -1 leaves the steps requests unchecked.
struct ClaimCase {
  std::string name;
  std::function<void(ClaimTest&)> set;
  int users;            // requests to make the first user
  std::string log{};    // the claim's one log line; empty for none
  int onboarding = -1;  // requests for the steps, when it matters
};

// Covers the claim's ways out: a user found, a refusal that is final, and the wait running out. A
// missing profile or a failed install starts no claim, which the count of 0 steps requests shows.
TEST_F(ClaimTest, EachEndingOfTheClaim) {
  const std::vector<ClaimCase> cases = {
      {"a user already",
       [](auto& t) {
         t.ha.Set("/api/onboarding", {200, R"([{"step":"user","done":true}])"});
       },
       0},
      {"no household record",
       [](auto& t) { std::filesystem::remove(t.d.app.state_path + "/" + kAccountFile); }, 0, "", 0},
      {"the install failed",
       [](auto& t) {
         t.d.port.SetAnswer([](const base::Context&, const api::Directive& dir) {
           return base::Result<api::DirectiveOutcome>(api::Failed(dir.id, "no room"));
         });
       },
       0, "", 0},
      {"the user refused",
       [](auto& t) {
         // A refused user is not a sign of starting up, so there is exactly one request and no
         // retry.
         t.ha.Set(kUsersPath, {403, "{}"});
       },
       1, "dashboard: user step: hass: create user: HTTP 403"},
      // Long enough for one answer (the token's exchange, then the state) to come back under a
      // sanitizer on a heavily loaded machine, where one second was seen to fall short: the
      // claim's last word is that answer, not the end of the wait.
      {"never running",
       [](auto& t) {
         // The wait runs out while attempts repeat every 5 ms; the line logged is the cause of the
         // last attempt that finished inside it.
         t.d.app.hass_claim_for = std::chrono::seconds(4);
         t.ha.Set("/api/config", {200, R"({"state":"NOT_RUNNING"})"});
       },
       0, "dashboard: user step: Home Assistant's state is NOT_RUNNING"},
      {"never answering",
       [](auto& t) {
         t.d.app.hass_claim_for = std::chrono::seconds(4);
         t.ha.Set("/api/onboarding", {502, ""});
       },
       0, "dashboard: user step: hass: onboarding status: HTTP 502"},
  };
  for (const ClaimCase& c : cases) {
    d.logs.Clear();
    d.port.SetAnswer(nullptr);
    // Ten minutes are far more than these cases take, so only the two that shorten the wait end by
    // its limit.
    d.app.hass_claim_for = std::chrono::minutes(10);
    const int users_before = ha.Count(kUsersPath);
    const int steps_before = ha.Count("/api/onboarding");
    ha.Set("/api/config", {200, R"({"state":"RUNNING"})"});
    ha.Set("/api/onboarding", {200, kFresh});
    ha.Set(kUsersPath, {200, R"({"auth_code":"first-code"})"});
    WriteAccount();
    c.set(*this);
    Install();
    EXPECT_EQ(ha.Count(kUsersPath) - users_before, c.users) << c.name;
    if (c.onboarding >= 0) {
      EXPECT_EQ(ha.Count("/api/onboarding") - steps_before, c.onboarding) << c.name;
    }
    const std::vector<std::string> logged = UserSteps();
    if (c.log.empty()) {
      EXPECT_TRUE(logged.empty()) << c.name << ": " << (logged.empty() ? "" : logged[0]);
    } else {
      // Exactly one line: open() stays quiet for a claim because ClaimHomeAssistant logs the
      // cause.
      EXPECT_THAT(logged, ::testing::ElementsAre(c.log)) << c.name;
    }
  }
}

// Installed by any road (the command line, converge, the controller: each leaves only its
// routes entry), Home Assistant is claimed, the claim recorded for the proxy, and the record
// forgotten once Home Assistant is gone, so that the next one is held again.
TEST_F(ClaimTest, AnyInstalledHomeAssistantIsClaimedAndTheClaimRecorded) {
  const std::string owner = d.dir.Path("gate/home-assistant.owner");
  d.app.hass_owner_path = owner;
  d.app.hass_watch_every = std::chrono::milliseconds(10);
  // The watch drops this old record before its first look; the empty table below keeps a claim
  // from writing it again at once.
  d.dir.WriteFile("gate/home-assistant.owner", "left from before\n");
  PublishRoutes(R"({"apps":[]})");
  // Looks every 5 ms for up to 20 s; the last call of done() also counts a change that came right
  // at the deadline.
  const auto wait_for = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  };
  const auto recorded = [&] { return std::filesystem::exists(owner); };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread watch([&, ctx = ctx] { WatchHomeAssistant(d.app, ctx); });
  EXPECT_TRUE(wait_for([&] { return !recorded(); })) << "a record from before the start";

  Routed();
  ASSERT_TRUE(wait_for(recorded));
  EXPECT_EQ(ha.Count(kUsersPath), 1);
  EXPECT_THAT(ha.LastBody(kUsersPath), HasSubstr(R"("username":"ana")"));

  // Uninstalled: the record goes; installed afresh, the new one is claimed in its turn.
  PublishRoutes(R"({"apps":[]})");
  ASSERT_TRUE(wait_for([&] { return !recorded(); }));
  Routed();
  ASSERT_TRUE(wait_for(recorded));
  // The fixture's steps still show no user, so the second appearance makes another one and the
  // total goes to 2.
  EXPECT_EQ(ha.Count(kUsersPath), 2);

  // One that already has its user is recorded as it is, and given no other.
  PublishRoutes(R"({"apps":[]})");
  ASSERT_TRUE(wait_for([&] { return !recorded(); }));
  // open() records the owner as soon as the steps show one, and the claim ends there; the total
  // stays at 2.
  ha.Set("/api/onboarding", {200, R"([{"step":"user","done":true}])"});
  Routed();
  ASSERT_TRUE(wait_for(recorded));
  EXPECT_EQ(ha.Count(kUsersPath), 2);
  cancel();
  watch.join();
  EXPECT_THAT(UserSteps(), ::testing::IsEmpty());
}

// Without the household's record there is no one to make the user from: nothing is claimed.
TEST_F(ClaimTest, NoClaimBeforeTheHouseholdsRecord) {
  d.app.hass_owner_path = d.dir.Path("gate/home-assistant.owner");
  d.app.hass_watch_every = std::chrono::milliseconds(10);
  std::filesystem::remove(d.app.state_path + "/" + kAccountFile);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread watch([&, ctx = ctx] { WatchHomeAssistant(d.app, ctx); });
  // Time for about 20 looks at 10 ms each; ReadAccount fails on each of them, so the claim and its
  // questions never begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  cancel();
  watch.join();
  EXPECT_EQ(ha.Count("/api/onboarding"), 0);
  EXPECT_FALSE(std::filesystem::exists(d.app.hass_owner_path));
}

// The claim could go on for its whole hass_claim_for; stopping the tasks has to cut it short and
// still log why it was waiting.
TEST_F(ClaimTest, StoppingTheDashboardEndsTheWait) {
  ha.Set("/api/config", {200, R"({"state":"NOT_RUNNING"})"});
  http::Response r =
      d.Post("/install/home-assistant", "", cookie, {{"Origin", "http://pelmor.local"}});
  ASSERT_EQ(r.status, 303);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A second state question means the first attempt has ended and left its cause, so there is
  // already something to log when the stop comes.
  while (ha.Count("/api/config") < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_GE(ha.Count("/api/config"), 2);
  const auto asked = std::chrono::steady_clock::now();
  d.app.tasks.RequestStop();
  d.app.tasks.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  // An attempt interrupted by the stop does not replace the cause, so the line names the state and
  // not the cancellation.
  EXPECT_THAT(UserSteps(), ::testing::ElementsAre(
                               "dashboard: user step: Home Assistant's state is NOT_RUNNING"));
}

// What a browser's press gets over a real connection, read by curl: the status, where it is sent
// and the body.
struct CurlReply {
  std::string status, location, body;
};

TEST_F(HomeAssistantTest, CurlPeerSeesEachAnswerOverTheWire) {
  if (!base::LookPath("curl")) PELMOR_SKIP_WITHOUT_PEER("curl is not installed");
  http::testing::TestServer dashboard(
      [this](http::Request& request) { return ServeHTTP(d.app, request); });
  // Used for the address and for Origin, so that the two agree and the press counts as one from
  // our own page.
  const std::string host = "127.0.0.1:" + std::to_string(dashboard.port());
  auto press = [&] {
    testing::TempDir out;
    // The body goes to a file, leaving only what -w prints in the output: "303", a space and the
    // address are split at that space, and an error gives "404 " with an empty location. Without
    // -L curl does not follow the redirect.
    base::RunResult run = base::Run(
        base::Context::Background(),
        {"curl", "-s", "-X", "POST", "-o", out.Path("body"), "-w", "%{http_code} %{redirect_url}",
         "-H", "Cookie: " + cookie, "-H", "Origin: http://" + host, "-H",
         "X-Forwarded-Proto: https", "http://" + host + "/open/home-assistant"});
    const size_t space = run.output.find(' ');
    return CurlReply{run.output.substr(0, space),
                     space == std::string::npos ? "" : run.output.substr(space + 1),
                     base::ReadFile(out.Path("body")).value_or("")};
  };
  ha.Set("/api/onboarding", {404, ""});
  CurlReply signed_in = press();
  EXPECT_EQ(signed_in.status, "303");
  // The https origin comes from the X-Forwarded-Proto header that curl sends, though the
  // connection itself is plain http.
  EXPECT_EQ(signed_in.location,
            hass::LoginURL("https://pelmor-home-assistant.local", "owner-code"));
  ha.Set("/api/onboarding", {503, ""});
  CurlReply down = press();
  EXPECT_EQ(down.status, "503");
  EXPECT_EQ(down.body, "Home Assistant is not answering yet; try again in a moment\n");
  ha.Set("/api/onboarding", {404, ""});
  ha.Set("/api/pelmor/login", {409, ""});
  CurlReply no_owner = press();
  EXPECT_EQ(no_owner.status, "409");
  EXPECT_EQ(no_owner.body,
            "Home Assistant has no owner account to log you in as; open "
            "https://pelmor-home-assistant.local/ and log in with a password\n");
  ha.Set("/api/pelmor/login", {404, ""});
  EXPECT_EQ(press().status, "502");
  std::filesystem::remove(d.dir.Path("routes.json"));
  CurlReply gone = press();
  EXPECT_EQ(gone.status, "404");
  EXPECT_EQ(gone.body, "Home Assistant is not installed on this machine\n");
}

// FileExec gives hass::Connect its file access: the control token's usual path is read from the
// configured file, other paths as they are. Writing, running commands, looking at files and
// listing directories end in an error.
TEST(FileExecTest, ReadsOnlyAndReadsTheConfiguredToken) {
  testing::TempDir dir;
  dir.WriteFile("token", "secret\n");
  dir.WriteFile("other", "plain");
  FileExec exec(dir.Path("token"));
  base::Result<std::string> token = exec.ReadFile(hass::kControlTokenPath);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "secret\n");
  EXPECT_EQ(*exec.ReadFile(dir.Path("other")), "plain");
  EXPECT_FALSE(exec.ReadFile(dir.Path("missing")));
  EXPECT_EQ(exec.ReplaceFile(dir.Path("other"), "x", 0600).error().message(),
            "dashboard: does not write files through the executor");
  // The refusals must also have no effect: the file keeps its text here, and the command's file is
  // absent below.
  EXPECT_EQ(*base::ReadFile(dir.Path("other")), "plain");
  EXPECT_EQ(
      exec.Run(base::Context::Background(), "touch", {dir.Path("made")}).status.error().message(),
      "dashboard: does not run commands");
  EXPECT_FALSE(std::filesystem::exists(dir.Path("made")));
  EXPECT_EQ(exec.Stat(dir.Path("other")).error().message(),
            "dashboard: does not look at files beyond reading them");
  EXPECT_EQ(exec.ListDir(dir.Path("")).error().message(), "dashboard: does not list directories");
  EXPECT_FALSE(exec.ReadBeneath(dir.Path(""), "other", 100));
}

}  // namespace
}  // namespace pelmor::dashboard
