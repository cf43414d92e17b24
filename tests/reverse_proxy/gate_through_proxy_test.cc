// A browser's way into a gated app with the real programs: the dashboard signs it in, the proxy
// sends it round the dashboard's open page for a hop code, redeems the code at the dashboard with
// the key only the proxy reads, sets the cookie on the app's host and hands the app a signed
// assertion. An app on the loopback cannot redeem a code it learned.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/base64.h"
#include "base/crypto/hmac.h"
#include "base/http/url.h"
#include "base/process.h"
#include "base/strings.h"
#include "testing/peer.h"
#include "testing/private_network.h"
#include "testing/python_peer.h"
#include "testing/recording_app.h"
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

}  // namespace
}  // namespace pelmor
