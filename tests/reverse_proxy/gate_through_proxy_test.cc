// A browser's way into a gated app with the real programs: the dashboard signs it in, the proxy
// sends it round the dashboard's open page for a hop code, redeems the code at the dashboard with
// the key only the proxy reads, sets the cookie on the app's host and hands the app a signed
// assertion. An app on the loopback cannot redeem a code it learned.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agent/hass/stand_in.h"
#include "base/base64.h"
#include "base/crypto/hmac.h"
#include "base/http/url.h"
#include "base/process.h"
#include "base/strings.h"
#include "testing/peer.h"
#include "testing/private_network.h"
#include "testing/python_peer.h"
#include "testing/recording_app.h"
#include "testing/temp_dir.h"
#include "tests/dashboard/running_dashboard.h"
#include "tests/reverse_proxy/curl_answer.h"
#include "tests/reverse_proxy/running_proxy.h"

namespace pelmor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using reverseproxy::test::Answer;

// One request through the proxy's plain listener, as a browser on `host` makes it.
Answer Browse(int port, std::string_view host, std::string_view target,
              std::string_view cookie = "", std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30",
                                   "-D",   "-",   "-H",         fmt::format("Host: {}", host)};
  if (!cookie.empty()) argv.insert(argv.end(), {"-H", fmt::format("Cookie: {}", cookie)});
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(fmt::format("http://127.0.0.1:{}{}", port, target));
  return reverseproxy::test::CurlAnswer(std::move(argv));
}

using reverseproxy::test::TargetOf;

TEST(GateThroughProxyTest, SignedInBrowserOpensAGatedApp) {
  if (!testing::PythonPeer::Available() || ::access("/usr/bin/curl", X_OK) != 0) {
    PELMOR_SKIP_WITHOUT_PEER("python3 and curl are needed");
  }
  // The proxy answers mDNS only where a household link exists.
  if (auto ok = testing::EnterPrivateNetwork({"eth1"}); !ok) {
    PELMOR_SKIP_WITHOUT_PEER("a network namespace of the test's own: " + ok.error().message());
  }
  auto app = testing::PythonPeer::Start(testing::RecordingApp());
  ASSERT_TRUE(app) << app.error().message();
  dashboard::test::RunningDashboard dashboard;
  ASSERT_EQ(dashboard.WaitNotice(), "READY=1");
  reverseproxy::test::RunningProxy proxy;
  proxy.dir.WriteFile("files.secret", "files-secret\n");
  std::string routes = fmt::format(
      R"({{"apps":[{{"name":"files","hosts":["pelmor-files.local"],"address":"127.0.0.1","gate":"{}","routes":[{{"listen":"name","to":"http://:{}"}}]}}]}})",
      proxy.dir.Path("files.secret"), (*app)->port());
  proxy.dir.WriteFile("routes.json", routes);
  dashboard.dir.WriteFile("routes.json", routes);
  proxy.Launch({"-fallback", "http://" + dashboard.address, "-gate-key",
                dashboard.dir.Path("gate/peer.key")});
  ASSERT_EQ(proxy.WaitNotice(), "READY=1");
  const int port = proxy.plain_port;

  // Signed in at the dashboard through the proxy.
  dashboard.Handoff("c0de");
  Answer signed_in = Browse(port, "pelmor.local", "/?code=c0de");
  ASSERT_EQ(signed_in.status, 303) << signed_in.body;
  const std::string dashboard_cookie = signed_in.cookie;
  ASSERT_THAT(dashboard_cookie, ::testing::StartsWith("pelmor_session="));

  // The app's host without a cookie: to the dashboard's open page with the host and path.
  Answer bounce = Browse(port, "pelmor-files.local", "/docs/?sort=name");
  ASSERT_EQ(bounce.status, 303);
  EXPECT_EQ(bounce.location,
            "http://pelmor.local/open/files?host=pelmor-files.local&to=%2Fdocs%2F%3Fsort%3Dname");
  Answer hop = Browse(port, "pelmor.local", TargetOf(bounce.location), dashboard_cookie);
  ASSERT_EQ(hop.status, 303) << hop.body;
  ASSERT_THAT(hop.location, ::testing::StartsWith("http://pelmor-files.local/docs/?pelmor_hop="));
  std::string code =
      http::ParseQuery(http::ParseUrl(hop.location)->raw_query).values.Get("pelmor_hop");

  // An app on the guest's loopback that learned the code cannot redeem it.
  auto stolen =
      base::RunChecked(base::Context::Background(),
                       {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--data",
                        "code=" + code, fmt::format("http://{}/gate/redeem", dashboard.address)});
  ASSERT_TRUE(stolen);
  EXPECT_EQ(*stolen, "404");

  // The proxy redeems it: the cookie lands on the app's host and the code leaves the address.
  Answer redeemed = Browse(port, "pelmor-files.local", TargetOf(hop.location));
  ASSERT_EQ(redeemed.status, 303) << redeemed.body;
  EXPECT_EQ(redeemed.location, "/docs/?sort=name");
  ASSERT_THAT(redeemed.cookie, ::testing::StartsWith("pelmor_session="));
  EXPECT_EQ(redeemed.cookie, dashboard_cookie) << "the same session, carried over";

  // Then the app itself, with the user's assertion and without the session cookie.
  Answer inside = Browse(port, "pelmor-files.local", "/docs/?sort=name&jwt=forged",
                         redeemed.cookie + "; theme=dark", {"-H", "X-JWT-Assertion: forged"});
  ASSERT_EQ(inside.status, 200) << inside.body;
  EXPECT_THAT(inside.body, HasSubstr(R"("path": "/docs/?sort=name")"));
  EXPECT_THAT(inside.body, HasSubstr(R"(["Cookie", "theme=dark"])"));
  EXPECT_THAT(inside.body, Not(HasSubstr("forged")));
  std::string prefix = R"(["X-Jwt-Assertion", ")";
  size_t at = inside.body.find(prefix);
  if (at == std::string::npos) at = inside.body.find(prefix = R"(["X-JWT-Assertion", ")");
  ASSERT_NE(at, std::string::npos) << inside.body;
  at += prefix.size();
  std::string jwt = inside.body.substr(at, inside.body.find('"', at) - at);
  std::string signed_part = jwt.substr(0, jwt.rfind('.'));
  EXPECT_EQ(jwt.substr(jwt.rfind('.') + 1),
            base::kBase64RawUrl.Encode(crypto::HmacSha256("files-secret", signed_part)));
  EXPECT_THAT(*base::kBase64RawUrl.Decode(base::Split(jwt, ".")[1]), HasSubstr(R"("sub":"owner")"));

  // The gate endpoints are not reachable through the proxy.
  EXPECT_EQ(Browse(port, "pelmor.local", "/gate/check?app=files").status, 404);
}

// Home Assistant makes an owner of whoever finishes its onboarding first. Installed by any road
// (here the routes table simply names it, as converge writes it), it is claimed by the dashboard
// once it runs, while another device on the network keeps trying to make itself the owner
// through the proxy: that device is held off until the dashboard's user exists.
TEST(GateThroughProxyTest, HomeAssistantsFirstUserIsTheDashboardsWhateverRaces) {
  if (::access("/usr/bin/curl", X_OK) != 0) PELMOR_SKIP_WITHOUT_PEER("curl is needed");
  if (auto ok = testing::EnterPrivateNetwork({"eth1"}); !ok) {
    PELMOR_SKIP_WITHOUT_PEER("a network namespace of the test's own: " + ok.error().message());
  }
  constexpr char kUsers[] = "/api/onboarding/users";
  hass::testing::StandIn ha;
  ha.Set("/auth/token", {200, R"({"access_token":"access-1"})"});
  ha.Set("/api/config", {200, R"({"state":"NOT_RUNNING"})"});
  ha.Set("/api/onboarding",
         {200, R"([{"step":"user","done":false},{"step":"core_config","done":false}])"});
  ha.Set("/api/onboarding/analytics", {200, "{}"});
  ha.Set("/onboarding.html", {200, "the onboarding page"});
  ha.Set("/", {200, "the front page"});
  // As Home Assistant does: the first user step wins, every later one is refused.
  std::atomic<int> users{0};
  std::mutex first_mu;
  std::string first_user;
  ha.SetHook([&](const std::string& path) -> std::optional<hass::testing::StandIn::Answer> {
    if (path != kUsers) return std::nullopt;
    if (++users == 1) {
      std::lock_guard lock(first_mu);
      first_user = ha.LastBody(kUsers);
      return hass::testing::StandIn::Answer{200, R"({"auth_code":"first-code"})"};
    }
    return hass::testing::StandIn::Answer{400, R"({"message":"User step already done"})"};
  });

  testing::TempDir shared;
  shared.WriteFile("hass-token", "control-token\n");
  dashboard::test::RunningDashboard dashboard({}, {"-hass-token", shared.Path("hass-token")});
  ASSERT_EQ(dashboard.WaitNotice(), "READY=1");
  const std::string owner = dashboard.dir.Path("gate/home-assistant.owner");
  dashboard.dir.WriteFile(
      "state/account.json",
      R"({"id":"abcdefghijklmnop","username":"ana","name":"Ana Lima","language":"pt-BR"})");
  reverseproxy::test::RunningProxy proxy;
  const std::string routes =
      fmt::format(R"({{"apps":[{{"name":"home-assistant","hosts":["pelmor-home-assistant.local"],)"
                  R"("address":"127.0.0.1","routes":[{{"listen":"name","to":"http://:{}/"}}]}}]}})",
                  ha.port());
  proxy.dir.WriteFile("routes.json", routes);
  dashboard.dir.WriteFile("routes.json", routes);
  proxy.Launch({"-fallback", "http://" + dashboard.address, "-gate-key",
                dashboard.dir.Path("gate/peer.key"), "-hass-owner", owner});
  ASSERT_EQ(proxy.WaitNotice(), "READY=1");
  const int port = proxy.plain_port;

  // The other device asks to become the owner over and over, from before the dashboard can.
  std::atomic<bool> racing{true};
  std::mutex seen_mu;
  std::vector<int> held_off, reached;
  std::jthread racer([&] {
    while (racing) {
      Answer a = Browse(port, "pelmor-home-assistant.local", kUsers, "",
                        {"-H", "Content-Type: application/json", "--data",
                         R"({"name":"Mallory","username":"mallory","password":"x"})"});
      std::lock_guard lock(seen_mu);
      (::access(owner.c_str(), F_OK) == 0 ? reached : held_off).push_back(a.status);
      if (a.status == 403) {
        EXPECT_EQ(a.body,
                  "Home Assistant is being set up by the Pelmor dashboard; open it from the "
                  "dashboard\n");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  struct StopRacing {
    std::atomic<bool>& racing;
    std::jthread& racer;
    ~StopRacing() {
      racing = false;
      if (racer.joinable()) racer.join();
    }
  } stop_racing{racing, racer};
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Answer page = Browse(port, "pelmor-home-assistant.local", "/onboarding.html");
  EXPECT_EQ(page.status, 403) << page.body;
  Answer front = Browse(port, "pelmor-home-assistant.local", "/");
  EXPECT_EQ(front.status, 200) << "only the onboarding waits";
  EXPECT_EQ(users, 0) << "no first user while Home Assistant is not running";

  // Home Assistant comes up: the dashboard's claim makes the household's user, then records it.
  ha.Set("/api/config", {200, R"({"state":"RUNNING"})"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::access(owner.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(::access(owner.c_str(), F_OK), 0) << "the claim was never recorded";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  racing = false;
  racer.join();
  {
    std::lock_guard lock(first_mu);
    EXPECT_THAT(first_user, HasSubstr(R"("username":"ana")"));
  }
  std::lock_guard lock(seen_mu);
  ASSERT_FALSE(held_off.empty());
  for (int status : held_off) EXPECT_EQ(status, 403);
  // Once recorded, the onboarding is Home Assistant's own again: it refuses a second user.
  ASSERT_FALSE(reached.empty());
  EXPECT_EQ(reached.back(), 400);
  EXPECT_EQ(Browse(port, "pelmor-home-assistant.local", "/onboarding.html").status, 200);
}

}  // namespace
}  // namespace pelmor
