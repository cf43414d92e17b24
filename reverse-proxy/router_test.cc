#include "reverse-proxy/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::reverseproxy {
namespace {

routes::App App(std::string name, std::string host, std::string gate = "") {
  routes::App app;
  app.name = std::move(name);
  app.hosts = {std::move(host)};
  app.address = "10.0.5.2";
  app.routes.push_back({"name", "http://:8080"});
  app.gate = std::move(gate);
  return app;
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    routes::Table table;
    table.apps.push_back(App("notes", "notes.example"));
    table.apps.push_back(App("files", "files.example", "/run/pelmor/gate/files"));
    table.apps.push_back(App("home-assistant", "pelmor-home-assistant.local"));
    routing_ = newRouting(table, logs_.log());
  }

  // What goes upstream for a browser's request on `host`. The gate lets every request through
  // as it stands, so that only the router's own work shows.
  Decision Decide(std::string_view host, std::string_view target, std::string cookie = "",
                  std::vector<std::pair<std::string, std::string>> headers = {},
                  std::string method = "GET") {
    http::Request request = http::Request::Make(std::move(method), target);
    request.host = std::string(host);
    request.remote_addr = "192.168.1.7:51000";
    request.header.Set("Host", std::string(host));
    if (!cookie.empty()) request.header.Set("Cookie", cookie);
    for (auto& [key, value] : headers) request.header.Add(key, value);
    Router router([this] { return routing_; }, *http::ParseUrl("http://127.0.0.1:8087"), trust_,
                  [](http::Request&, const Route&, bool) { return std::nullopt; },
                  dir_.Path("home-assistant.owner"));
    Decision decision = router.ServeHTTP(request, false);
    if (decision.later) decision = decision.later();
    return decision;
  }

  Outgoing Forwarded(std::string_view host, std::string_view target, std::string cookie,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    Decision decision = Decide(host, target, std::move(cookie), std::move(headers));
    EXPECT_FALSE(decision.answer) << host << target;
    return decision.outgoing;
  }

  testing::TempDir dir_;
  testing::LogCapture logs_;
  ForwardTrust trust_{logs_.log()};
  std::shared_ptr<const Routing> routing_;
};

// The household's session reaches an app's host as a cookie after a hop, and the hop code in
// the address; neither may reach the app itself, gated or not.
TEST_F(RouterTest, NoAppSeesTheHouseholdsSessionOrItsHopCode) {
  for (std::string_view host : {"notes.example", "files.example"}) {
    Outgoing out = Forwarded(host, "/a?x=1&pelmor_hop=CODE&pelmor_hop=2&y=2",
                             "a=1; pelmor_session=tok; b=2; pelmor_session=old");
    EXPECT_EQ(out.target, "/a?x=1&y=2") << host;
    EXPECT_EQ(out.header.Values("Cookie"), std::vector<std::string>{"a=1; b=2"}) << host;
    // Only the cookie: nothing else is left of it.
    Outgoing alone = Forwarded(host, "/?pelmor_hop=CODE", "pelmor_session=tok");
    EXPECT_EQ(alone.target, "/") << host;
    EXPECT_FALSE(alone.header.Has("Cookie")) << host;
  }
  // A request without either goes on as the browser wrote it.
  Outgoing plain = Forwarded("notes.example", "/a?z=1&a=%41", "b=2;a=1");
  EXPECT_EQ(plain.target, "/a?z=1&a=%41");
  EXPECT_EQ(plain.header.Get("Cookie"), "b=2;a=1");
}

// The dashboard bounds what one device may ask for by its address: it learns the client's
// address from this proxy alone, and keeps its own cookie.
TEST_F(RouterTest, TheDashboardLearnsTheClientsAddress) {
  Outgoing out = Forwarded("pelmor.local", "/join?pelmor_hop=x", "pelmor_session=tok",
                           {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "7.7.7.7"}});
  EXPECT_EQ(out.header.Values("X-Forwarded-For"), std::vector<std::string>{"192.168.1.7"});
  EXPECT_EQ(out.header.Get("Cookie"), "pelmor_session=tok");
  EXPECT_EQ(out.target, "/join?pelmor_hop=x");
  // An app that does not trust forwarded addresses gets none.
  EXPECT_FALSE(Forwarded("notes.example", "/", "").header.Has("X-Forwarded-For"));
}

// Home Assistant makes an owner of whoever finishes its onboarding first: no device reaches it
// before the dashboard has recorded the first user it made.
TEST_F(RouterTest, HomeAssistantsOnboardingWaitsForTheDashboardsRecord) {
  struct Case {
    std::string_view method, target;
    bool onboarding;
  };
  const Case cases[] = {
      {"GET", "/onboarding.html", true},
      {"GET", "/onboarding.html?auth_callback=1", true},
      {"GET", "/api/onboarding", true},
      {"POST", "/api/onboarding/users", true},
      {"POST", "/api/onboarding/core_config", true},
      {"POST", "//api//onboarding/users", true},
      {"POST", "/api/./x/../onboarding/users", true},
      {"POST", "/api/%6Fnboarding/users", true},
      {"POST", "/API/Onboarding/users", true},
      {"GET", "/", false},
      {"GET", "/api/states", false},
      {"GET", "/onboarding.htmlx", false},
      {"GET", "/auth/authorize", false},
  };
  for (const bool recorded : {false, true}) {
    if (recorded) dir_.WriteFile("home-assistant.owner", "home-assistant has its first user\n");
    for (const Case& c : cases) {
      Decision d = Decide("pelmor-home-assistant.local", c.target, "", {}, std::string(c.method));
      if (c.onboarding && !recorded) {
        ASSERT_TRUE(d.answer) << c.target;
        EXPECT_EQ(d.answer->status, 403) << c.target;
        EXPECT_EQ(d.answer->body,
                  "Home Assistant is being set up by the Pelmor dashboard; open it from the "
                  "dashboard\n");
      } else {
        EXPECT_FALSE(d.answer) << c.target << " recorded=" << recorded;
        EXPECT_EQ(d.outgoing.authority, "10.0.5.2:8080") << c.target;
      }
    }
  }
  // Another app's paths of that name are its own.
  EXPECT_FALSE(Decide("notes.example", "/api/onboarding").answer);
}

}  // namespace
}  // namespace pelmor::reverseproxy
