/*
 * Drives the hop codes and gate endpoints through a test dashboard, from the request to the
 * Location, cookie or body that comes back. The fixture signs one device in and sets the routes,
 * domain and proxy key; each test then opens an app or hops to the remote name and redeems the
 * code it finds in the redirect. Time moves only when a test advances d.now, and nesk.json exists
 * only where a test writes it.
 */
#include "dashboard/hops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/http/url.h"
#include "dashboard/test_support.h"

namespace pelmor::dashboard {
namespace {

using test::TestDashboard;

// "files" has a gate and three hosts, two of them under the domain, so the choice of host can be
// seen. "open" has no gate, so GatedApps leaves it out.
constexpr std::string_view kRoutes = R"({"apps":[
{"name":"files","hosts":["pelmor-files.local","files.home.nesk.example","files.other.nesk.example"],"address":"10.0.0.2","gate":"/run/pelmor/gate/files","routes":[{"listen":"name","to":"http://:80"}]},
{"name":"open","hosts":["open.example"],"address":"10.0.0.3","routes":[{"listen":"name","to":"http://:80"}]}]})";

class HopTest : public ::testing::Test {
 protected:
  HopTest() {
    d.dir.WriteFile("routes.json", kRoutes);
    d.app.nesk_path = d.dir.Path("nesk.json");
    d.app.domain = "nesk.example";
    d.app.gate_key = "proxy-key";
    cookie = d.SignIn();
    // The part after "=" is the bare token, which is what a hop stores and /gate/redeem returns.
    token = cookie.substr(cookie.find('=') + 1);
  }

  // The hop code in a redirect's Location.
  static std::string CodeIn(const http::Response& r, std::string_view parameter) {
    auto url = http::ParseUrl(r.header.Get("Location"));
    // A Location that does not parse gives an empty code, so the size checks in the tests fail
    // instead of a null being read.
    return url ? http::ParseQuery(url->raw_query).values.Get(parameter) : "";
  }

  std::string Open(std::string_view query, std::string host = "pelmor.local") {
    http::Response r = d.Get(fmt::format("/open/files?{}", query), cookie, {{"Host", host}});
    EXPECT_EQ(r.status, 303);
    return r.header.Get("Location");
  }

  // Passing `headers` replaces the default list whole, key included, so a refusal case must name
  // the key itself if it wants it sent.
  http::Response Redeem(const std::string& code,
                        std::vector<std::pair<std::string, std::string>> headers = {
                            {"X-Pelmor-Gate-Key", "proxy-key"}}) {
    return d.Post("/gate/redeem", "code=" + code, "", std::move(headers));
  }

  TestDashboard d;
  std::string cookie, token;
};

TEST_F(HopTest, OnlyTheProxyRedeemsACodeOnce) {
  // The query decodes `to` to "/x?y=1". Its own parameter must survive beside the code, and
  // sorting puts "pelmor_hop" before "y".
  std::string location = Open("host=PELMOR-files.local.&to=/x%3Fy%3D1");
  EXPECT_THAT(location, ::testing::StartsWith("http://pelmor-files.local/x?pelmor_hop="));
  EXPECT_THAT(location, ::testing::EndsWith("&y=1"));
  std::string code = http::ParseQuery(http::ParseUrl(location)->raw_query).values.Get("pelmor_hop");
  ASSERT_EQ(code.size(), 64u);

  // Refused askers get the same 404 and leave the code live.
  struct Refusal {
    std::string_view what;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Each case breaks one condition: the first has the right key but came from outside, and the
  // last differs from the key only in its final letter.
  const Refusal kRefusals[] = {
      {"forwarded from outside",
       {{"X-Pelmor-Gate-Key", "proxy-key"}, {"X-Forwarded-Proto", "https"}}},
      {"no key (an app on the loopback)", {}},
      {"another key", {{"X-Pelmor-Gate-Key", "proxy-kez"}}},
  };
  for (const Refusal& r : kRefusals) {
    http::Response refused = Redeem(code, r.headers);
    EXPECT_EQ(refused.status, 404) << r.what;
    EXPECT_EQ(refused.body, "404 page not found\n") << r.what;
  }
  // The same code was offered in every refusal above, so this success proves that none of them
  // spent it.
  http::Response redeemed = Redeem(code);
  EXPECT_EQ(redeemed.status, 200);
  EXPECT_EQ(redeemed.body, token);
  EXPECT_EQ(redeemed.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Redeem(code).status, 404) << "a code is used once";
  EXPECT_EQ(Redeem("").status, 404);
}

TEST_F(HopTest, ACodeLivesSixtySeconds) {
  // Two codes of the same age are needed, because redeeming one at the 60 second limit uses it up.
  std::string at_sixty = CodeIn(d.Get("/open/files?host=pelmor-files.local", cookie), "pelmor_hop");
  std::string past = CodeIn(d.Get("/open/files?host=pelmor-files.local", cookie), "pelmor_hop");
  d.now += std::chrono::seconds(60);
  EXPECT_EQ(Redeem(at_sixty).status, 200);
  // Now 61 seconds old, the second code is past the limit and is swept before the lookup.
  d.now += std::chrono::seconds(1);
  EXPECT_EQ(Redeem(past).status, 404);
}

TEST_F(HopTest, GateCheckAnswers) {
  struct Case {
    std::string_view what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  const std::pair<std::string, std::string> key{"X-Pelmor-Gate-Key", "proxy-key"};
  const Case kCases[] = {
      {"signed in", {key, {"X-Pelmor-Session", token}}, 200, "owner"},
      {"not a device", {key, {"X-Pelmor-Session", "nope"}}, 401, ""},
      {"forwarded",
       {key, {"X-Pelmor-Session", token}, {"X-Forwarded-Proto", "http"}},
       404,
       "404 page not found\n"},
      {"no key", {{"X-Pelmor-Session", token}}, 404, "404 page not found\n"},
  };
  for (const Case& c : kCases) {
    // No cookie is sent: the session under question travels in X-Pelmor-Session, as the proxy
    // would pass it on.
    http::Response r = d.Get("/gate/check?app=files", "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
  }
  // Mealie asked while it is not a gated app here: "owner".
  EXPECT_EQ(d.Get("/gate/check?app=mealie", "", {key, {"X-Pelmor-Session", token}}).body, "owner");
  // This comes last because later checks would all lack the account. The device is still known, so
  // the answer is 409 and not 401.
  ASSERT_EQ(std::remove(d.dir.Path("state/account.json").c_str()), 0);
  http::Response none = d.Get("/gate/check?app=files", "", {key, {"X-Pelmor-Session", token}});
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body, "no user record yet; run `pelmor open` on the machine\n");
}

TEST_F(HopTest, OpenGatedChoosesTheHost) {
  struct Case {
    std::string_view what;
    std::string query;
    std::string request_host;
    bool certified;
    std::string want;  // the Location before its code
  };
  // The cases cover a listed host with and without a certificate, a foreign host, a browser on the
  // remote name with a port, and a `to` that begins with a slash and a backslash. The remote one
  // expects "files.other", the last listed host under the domain.
  const Case kCases[] = {
      {"a name of the app", "host=files.home.nesk.example&to=/a", "pelmor.local", true,
       "https://files.home.nesk.example/a?pelmor_hop="},
      {"a name of the app, no certificate", "host=files.home.nesk.example", "pelmor.local", false,
       "http://files.home.nesk.example/?pelmor_hop="},
      {"not the app's name", "host=evil.example&to=/b", "pelmor.local", true,
       "http://pelmor-files.local/b?pelmor_hop="},
      {"from the remote name", "host=evil.example", "home.nesk.example:443", true,
       "https://files.other.nesk.example/?pelmor_hop="},
      {"to another host", "host=pelmor-files.local&to=/\\evil.example", "pelmor.local", false,
       "http://pelmor-files.local/?pelmor_hop="},
  };
  for (const Case& c : kCases) {
    // Rewritten before each request, as HostNesk decodes the file on each call and the certificate
    // decides the scheme.
    d.dir.WriteFile(
        "nesk.json",
        c.certified
            ? R"({"state":"registered","name":"home.nesk.example","certUntil":"2027-01-01T00:00:00Z"})"
            : R"({"state":"registered","name":"home.nesk.example"})");
    http::Response r = d.Get("/open/files?" + c.query, cookie, {{"Host", c.request_host}});
    EXPECT_EQ(r.status, 303) << c.what;
    EXPECT_THAT(r.header.Get("Location"), ::testing::StartsWith(c.want)) << c.what;
  }
  EXPECT_EQ(d.Get("/open/open", cookie).status, 404) << "an app without a gate";
  EXPECT_EQ(d.Get("/open/files").status, 401) << "needs a session";
}

TEST_F(HopTest, ServeHopAndRedeemHopCarryTheSession) {
  d.dir.WriteFile(
      "nesk.json",
      R"({"state":"registered","name":"home.nesk.example","certUntil":"2027-01-01T00:00:00Z"})");
  http::Response wrong = d.Get("/hop?name=other.nesk.example", cookie);
  EXPECT_EQ(wrong.status, 404);
  // ServeHop's text already ends in a newline and the answer adds another, hence two.
  EXPECT_EQ(wrong.body, "that name is not this home's\n\n");
  // The `to` value would lead to another host, so it is replaced by "/" and the redirect stays on
  // the remote name.
  http::Response hop = d.Get("/hop?name=home.nesk.example&to=//evil.example/x", cookie);
  EXPECT_EQ(hop.status, 303);
  EXPECT_THAT(hop.header.Get("Location"), ::testing::StartsWith("https://home.nesk.example/?hop="));
  std::string code = CodeIn(hop, "hop");
  ASSERT_EQ(code.size(), 64u);
  // With no cookie there is no session to carry, so the redirect still happens but its `hop` is
  // empty.
  http::Response anonymous = d.Get("/hop?name=home.nesk.example&to=/a%3Fb%3D1");
  EXPECT_EQ(anonymous.header.Get("Location"), "https://home.nesk.example/a?b=1&hop=");

  // On the remote name the code becomes the cookie; every other parameter stays, and the path
  // cannot turn into another host.
  http::Response redeemed =
      d.Get("//\\evil.example/p?z=1&hop=" + code + "&a=2", "", {{"Host", "home.nesk.example"}});
  EXPECT_EQ(redeemed.status, 303);
  EXPECT_EQ(redeemed.header.Get("Location"), "/evil.example/p?a=2&z=1");
  // The cookie equals the one from signing in, so the hop carries the same session over and does
  // not start a new one.
  EXPECT_EQ(TestDashboard::CookieOf(redeemed, "pelmor_session"), cookie);
  // Used up: the page is routed as usual, here to the refusal.
  EXPECT_EQ(d.Get("/devices?hop=" + code).status, 401);
}

TEST(GateKeyTest, WrittenWithItsNarrowModes) {
  testing::TempDir dir;
  auto key = WriteGateKey(dir.Path("gate/peer.key"));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(dir.ReadFile("gate/peer.key"), *key + "\n");
  struct stat file {
  }, folder{};
  ASSERT_EQ(::stat(dir.Path("gate/peer.key").c_str(), &file), 0);
  ASSERT_EQ(::stat(dir.Path("gate").c_str(), &folder), 0);
  // The mask keeps the permission and special bits and drops the file type, so any extra bit would
  // fail the comparison.
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  auto again = WriteGateKey(dir.Path("gate/peer.key"));
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *key) << "a fresh key at every start";
}

}  // namespace
}  // namespace pelmor::dashboard
