/*
 * Drives the gate against an in-process HTTP server that plays the dashboard, so a test sets the
 * dashboard's answers and then checks both what the gate replied and what the dashboard received.
 * admit() returns a response when the gate answers by itself and nothing when the request may go
 * on to the app; in that case the tests look at the request, which admit() has rewritten in place.
 * Time, the secret files and the log belong to the fixture, so cache age, assertion times and key
 * changes are under the test's control. The last two tests call openURL and dropCookie directly,
 * without a server.
 */
#include "reverse-proxy/gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/time.h>

#include <condition_variable>
#include <mutex>

#include "base/base64.h"
#include "base/crypto/hmac.h"
#include "base/http/server.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "testing/free_port.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::reverseproxy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The dashboard's gate endpoints as the gate meets them: what it answers is set per test, what
// reached it is recorded.
class FakeDashboard {
 public:
  FakeDashboard() : server_([this](http::Request& request) { return serve(request); }) {
    // Port 0 lets the system pick a free port. The address that comes back holds the real one, so
    // url_ can only be built after listening.
    auto bound = server_.ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(bound);
    url_ = "http://" + *bound;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // `ctx = ctx` copies the context into the task, which may still be running after the
    // constructor's locals are gone.
    serving_.Go([this, ctx = ctx] { (void)server_.Serve(ctx); });
  }
  // A check held by `stall` must be let go before the server is told to stop, or its handler would
  // go on waiting for a wake-up.
  ~FakeDashboard() {
    Release();
    cancel_();
  }

  const std::string& url() const { return url_; }

  struct Seen {
    std::string method, target, body, session, peer_key;
  };
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Redeeming arrives as a POST, so counting the GETs gives the session checks alone.
  int checks() {
    std::lock_guard lock(mu_);
    return static_cast<int>(
        std::count_if(seen_.begin(), seen_.end(), [](const Seen& s) { return s.method == "GET"; }));
  }

  int redeem_status = 200;
  // The newline is not part of the token: the cookie test expects `session-token` without it.
  std::string redeem_body = "session-token\n";
  int check_status = 200;
  std::string check_body = "owner\n";
  // Checks wait until Release, past the gate's time-out.
  bool stall = false;

  // Nothing sets released_ back to false, so after one Release a later check no longer waits, even
  // with `stall` set.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    wake_.notify_all();
  }

 private:
  // Records the request before any stall, so a check that the gate gave up on still counts in
  // seen(). A redeem returns before the stall is looked at.
  http::Response serve(http::Request& request) {
    std::string body = request.body ? *http::ReadAll(request.body) : "";
    std::unique_lock lock(mu_);
    seen_.push_back({request.method, request.target, body, request.header.Get("X-Pelmor-Session"),
                     request.header.Get("X-Pelmor-Gate-Key")});
    if (request.path == "/gate/redeem") {
      return http::Response::Text(redeem_status, redeem_body);
    }
    // The wait gives up mu_ while it sleeps, which lets the test call seen(), checks() and
    // Release() meanwhile.
    if (stall) wake_.wait(lock, [this] { return released_; });
    return http::Response::Text(check_status, check_body);
  }

  http::Server server_;
  std::string url_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool released_ = false;
  std::vector<Seen> seen_;
  // Declared last, so it is destroyed first, while the server, the mutex and the records its task
  // uses still exist.
  base::TaskGroup serving_;
};

// Each test gets fresh key files, a fresh dashboard and a fresh log; the gate itself is made by
// the test through Make, after it has set what the dashboard should answer.
class AccessGateTest : public ::testing::Test {
 protected:
  AccessGateTest() {
    // The blanks and the newline around the secret are there to be trimmed: the tests expect
    // exactly `s3cret` in the header and as the signing key.
    dir_.WriteFile("secret", "  s3cret\n");
    dir_.WriteFile("peer.key", "peer-key-1\n");
  }

  // Without an argument the gate talks to the fake dashboard; an empty string leaves it with no
  // dashboard at all. Each call destroys the gate made before, so a reference from an earlier call
  // must not be used again.
  Gate& Make(std::optional<std::string> dashboard = std::nullopt) {
    GateSettings settings;
    std::string url = dashboard ? *dashboard : dashboard_.url();
    if (!url.empty()) settings.dashboard = *http::ParseUrl(url);
    // The callbacks read the fixture's members at each call, so a test can move now_ after the
    // gate is made.
    settings.certified = [this] { return certified_; };
    settings.now = [this] { return now_; };
    settings.peer_key = dir_.Path("peer.key");
    settings.domain = "nesk.example";
    // This runs in real time, unlike `now`: the stalled check waits it out, so it is kept short.
    settings.timeout = std::chrono::milliseconds(300);
    gate_ = std::make_unique<Gate>(settings, logs_.log());
    return *gate_;
  }

  // An app that takes its secret in a request header. The name is given in lower case while the
  // tests read `X-Mealie-Secret`, so header names have to match regardless of case.
  Route HeaderRoute() {
    Route route;
    route.name = "mealie";
    route.to = *http::ParseUrl("http://10.0.0.2:9000");
    route.gate = dir_.Path("secret");
    route.gate_header = "x-mealie-secret";
    return route;
  }

  // With no header name the gate sends a signed assertion instead, and the same secret file
  // supplies the signing key.
  Route JwtRoute() {
    Route route = HeaderRoute();
    route.name = "files";
    route.gate_header.clear();
    return route;
  }

  // The default cookie puts the session between two others, so a test can see that only the
  // session is taken out and the rest keep their order.
  static http::Request Browser(std::string method, std::string_view target,
                               std::string cookie = "a=1; pelmor_session=tok; b=2",
                               std::string host = "pelmor-mealie.local") {
    http::Request request = http::Request::Make(std::move(method), target);
    request.host = host;
    request.header.Set("Host", host);
    if (!cookie.empty()) request.header.Set("Cookie", cookie);
    return request;
  }

  testing::TempDir dir_;
  testing::LogCapture logs_;
  FakeDashboard dashboard_;
  bool certified_ = false;
  // 2027-01-15 08:00:00 GMT. The expected cookie expiry (365 days later) and the assertion's `iat`
  // and `exp` follow from it, so changing it means changing those strings too.
  base::Time now_ = base::Time(std::chrono::seconds(1'800'000'000));
  std::unique_ptr<Gate> gate_;
};

TEST_F(AccessGateTest, HopBesideOtherParametersBecomesTheCookie) {
  Gate& gate = Make();
  for (bool tls : {false, true}) {
    // Of the two hops the first is redeemed and both are removed. What remains comes out sorted by
    // name, so `b=2&a=1` turns into `a=1&b=2`, while the escaped `%20` in the path is left as it
    // was.
    http::Request request = Browser("GET", "/recipes/x%20y?b=2&pelmor_hop=CODE&a=1&pelmor_hop=2");
    auto answer = gate.admit(request, HeaderRoute(), tls);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 303);
    EXPECT_EQ(answer->header.Get("Location"), "/recipes/x%20y?a=1&b=2");
    std::string cookie = answer->header.Get("Set-Cookie");
    EXPECT_EQ(cookie, std::string("pelmor_session=session-token; Path=/; Expires=Sat, 15 Jan "
                                  "2028 08:00:00 GMT; HttpOnly; ") +
                          (tls ? "Secure; " : "") + "SameSite=Lax");
  }
  auto seen = dashboard_.seen();
  // One redeem for each of the two requests and nothing else: although the browser also sends a
  // session cookie, the hop is dealt with first and no check is made.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/gate/redeem");
  EXPECT_EQ(seen[0].body, "code=CODE");
  EXPECT_EQ(seen[0].peer_key, "peer-key-1");
}

// Browsers read a Location that starts with `//` or `/\` as another host. The leading run of
// slashes and backslashes is therefore reduced to one slash, which makes the rest a path on this
// host.
TEST_F(AccessGateTest, RedirectAfterRedeemStaysOnThisHost) {
  Gate& gate = Make();
  struct Case {
    std::string_view target, want;
  };
  // In the third case the six leading characters `/\/\//` shrink to one slash and `k=v` survives.
  // In the last, an empty code still counts as a hop: it is redeemed and removed.
  const Case kCases[] = {
      {"//evil.example/x?pelmor_hop=c", "/evil.example/x"},
      {"/\\evil.example/x?pelmor_hop=c", "/evil.example/x"},
      {"/\\/\\//evil.example?pelmor_hop=c&k=v", "/evil.example?k=v"},
      {"/?pelmor_hop=", "/"},
  };
  for (const Case& c : kCases) {
    http::Request request = Browser("GET", c.target);
    auto answer = gate.admit(request, HeaderRoute(), false);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header.Get("Location"), c.want) << c.target;
  }
  // A path with no leading slash of its own still gets one.
  EXPECT_EQ(localPath("\\\\x"), "/x");
}

// The refused code settles the answer: the browser also sends a session cookie, but the gate
// replies 403 instead of going on to check that session.
TEST_F(AccessGateTest, RefusedHopExpires) {
  dashboard_.redeem_status = 404;
  Gate& gate = Make();
  http::Request request = Browser("GET", "/?pelmor_hop=old");
  auto answer = gate.admit(request, HeaderRoute(), false);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  EXPECT_EQ(answer->body, "This link has expired. Open the app again from the Pelmor dashboard.\n");
  EXPECT_THAT(logs_.Lines(), ElementsAre("reverse-proxy: mealie: a sign-in code was refused (the "
                                         "dashboard answered 404)"));
}

TEST_F(AccessGateTest, SignedInWithHeaderSecretAndCache) {
  Gate& gate = Make();
  http::Request request = Browser("POST", "/api?x=1");
  // A client can send these two headers itself. The checks below compare all values of each name,
  // so they would fail if the gate added its own value beside the client's instead of replacing
  // it.
  request.header.Set("X-Forwarded-User", "mallory");
  request.header.Set("X-Mealie-Secret", "guess");
  EXPECT_FALSE(gate.admit(request, HeaderRoute(), false)) << "a signed-in POST goes through";
  // The app gets the browser's other cookies but not the session token.
  EXPECT_EQ(request.header.Get("Cookie"), "a=1; b=2");
  EXPECT_EQ(request.header.Values("X-Forwarded-User"), std::vector<std::string>{"owner"});
  EXPECT_EQ(request.header.Values("X-Mealie-Secret"), std::vector<std::string>{"s3cret"});
  auto seen = dashboard_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/gate/check?app=mealie");
  EXPECT_EQ(seen[0].session, "tok");
  EXPECT_EQ(seen[0].peer_key, "peer-key-1");

  // Within 30 s the answer stands; from 30 s on the dashboard is asked again.
  now_ += std::chrono::seconds(29);
  // Another method and path than the first request, yet no new check: the cached answer is not
  // tied to the request that caused it.
  http::Request again = Browser("GET", "/");
  EXPECT_FALSE(gate.admit(again, HeaderRoute(), false));
  EXPECT_EQ(dashboard_.checks(), 1);
  now_ += std::chrono::seconds(1);
  dashboard_.check_status = 401;
  // A GET can be repeated after signing in, so it is redirected with its path and query escaped in
  // `to`: `/page?q=1` becomes `%2Fpage%3Fq%3D1`.
  http::Request later = Browser("GET", "/page?q=1");
  auto answer = gate.admit(later, HeaderRoute(), false);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 303);
  EXPECT_EQ(answer->header.Get("Location"),
            "http://pelmor.local/open/mealie?host=pelmor-mealie.local&to=%2Fpage%3Fq%3D1");
  EXPECT_EQ(dashboard_.checks(), 2);
  // A 401 is not cached: the next request asks again.
  http::Request post = Browser("POST", "/");
  // A 303 would make the browser follow with a GET and lose the posted body, so a POST gets a
  // plain 401 with a text.
  answer = gate.admit(post, HeaderRoute(), false);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(answer->body, "open this app again from the Pelmor dashboard\n");
  EXPECT_EQ(dashboard_.checks(), 3);
}

TEST_F(AccessGateTest, SignedAssertionReplacesClientJwt) {
  Gate& gate = Make();
  // The client's `jwt` parameter has to vanish from both raw_query and target, which must stay in
  // step; the other parameters are again sorted by name.
  http::Request request = Browser("GET", "/files/?jwt=forged&z=1&a=2");
  request.header.Set("X-JWT-Assertion", "forged");
  EXPECT_FALSE(gate.admit(request, JwtRoute(), false));
  EXPECT_EQ(request.raw_query, "a=2&z=1");
  EXPECT_EQ(request.target, "/files/?a=2&z=1");
  std::vector<std::string> jwt = request.header.Values("X-JWT-Assertion");
  ASSERT_EQ(jwt.size(), 1u);
  std::vector<std::string> parts = base::Split(jwt[0], ".");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(*base::kBase64RawUrl.Decode(parts[0]), R"({"alg":"HS256","typ":"JWT"})");
  // The keys are in alphabetical order, as the comparison is on the exact text. `exp` is `iat`
  // plus 60 seconds.
  EXPECT_EQ(*base::kBase64RawUrl.Decode(parts[1]),
            R"({"exp":1800000060,"groups":["admin"],"iat":1800000000,"sub":"owner"})");
  // The signature covers the two encoded parts with the dot between them, not the decoded JSON.
  EXPECT_EQ(parts[2],
            base::kBase64RawUrl.Encode(crypto::HmacSha256("s3cret", parts[0] + "." + parts[1])));

  // A replaced secret is used by the next admitted request.
  dir_.WriteFile("secret", "newer");
  // A fixed modification time makes the change visible even if both writes fall within one tick of
  // the file system's clock.
  struct timeval times[2] = {{2000, 0}, {2000, 0}};
  ASSERT_EQ(::utimes(dir_.Path("secret").c_str(), times), 0);
  http::Request next = Browser("GET", "/");
  EXPECT_FALSE(gate.admit(next, JwtRoute(), false));
  std::string sent = next.header.Get("X-JWT-Assertion");
  EXPECT_EQ(sent.substr(sent.rfind('.') + 1), base::kBase64RawUrl.Encode(crypto::HmacSha256(
                                                  "newer", sent.substr(0, sent.rfind('.')))));
}

// When the dashboard answers with an error or too late, the reply is 503 and carries the reason. A
// missing secret also gives 503, but with a bare text; the details go to the log.
TEST_F(AccessGateTest, DashboardTroubles) {
  struct Case {
    std::string_view what;
    int check_status;
    std::string check_body;
    bool stall;
    bool missing_secret;
    int want_status;
    std::string want_body;  // a prefix
  };
  const Case kCases[] = {
      {"no household account", 409, "no user record yet; run `pelmor open` on the machine\n", false,
       false, 503,
       "This app cannot be signed in to right now: the dashboard answered 409: no user record"},
      {"recipe app not answering", 503, "mealie: no answer\n", false, false, 503,
       "This app cannot be signed in to right now: the dashboard answered 503: mealie: no answer"},
      // A slow answer is not a sign-out: 503, never the round trip through /open.
      {"check times out", 200, "owner", true, false, 503,
       "This app cannot be signed in to right now: Get \"http://"},
      {"secret missing", 200, "owner", false, true, 503,
       "this app cannot be signed in to right now"},
  };
  for (const Case& c : kCases) {
    dashboard_.check_status = c.check_status;
    dashboard_.check_body = c.check_body;
    dashboard_.stall = c.stall;
    Gate& gate = Make();
    Route route = HeaderRoute();
    // The check succeeds in this case, so the failure comes from reading the secret alone.
    if (c.missing_secret) route.gate = dir_.Path("absent");
    http::Request request = Browser("GET", "/");
    auto answer = gate.admit(request, route, false);
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->status, c.want_status) << c.what;
    EXPECT_THAT(answer->body, ::testing::StartsWith(c.want_body)) << c.what;
    if (c.stall) {
      // The stalled check is let go only after the gate has given up on it by its own time-out.
      EXPECT_THAT(answer->body, HasSubstr("context deadline exceeded")) << c.what;
      dashboard_.Release();
      dashboard_.stall = false;
      // Nothing was cached: the next request asks again and is admitted.
      int before = dashboard_.checks();
      http::Request next = Browser("GET", "/");
      EXPECT_FALSE(gate.admit(next, route, false)) << c.what;
      EXPECT_EQ(dashboard_.checks(), before + 1) << c.what;
    }
  }
  // Reads the last line logged, so the missing secret has to stay the last case of the table.
  EXPECT_THAT(logs_.Lines().back(), HasSubstr("reverse-proxy: mealie: gate secret: stat "));
}

// A dashboard that refuses the connection is treated differently from one that is slow: the
// browser is handled as not signed in (303 for a GET, 401 for a POST) and not with a 503.
TEST_F(AccessGateTest, DashboardDown) {
  // Nothing listens on this port, so connecting to it fails at once.
  auto port = testing::FreeLoopbackPort();
  ASSERT_TRUE(port);
  Gate& gate = Make(fmt::format("http://127.0.0.1:{}", *port));
  http::Request hop = Browser("GET", "/?pelmor_hop=x");
  EXPECT_EQ(gate.admit(hop, HeaderRoute(), false)->status, 403);
  http::Request get = Browser("GET", "/");
  EXPECT_EQ(gate.admit(get, HeaderRoute(), false)->status, 303);
  http::Request post = Browser("POST", "/");
  EXPECT_EQ(gate.admit(post, HeaderRoute(), false)->status, 401);
  // The refused hop logs a line of its own first, so the failed check is looked for in the second.
  EXPECT_THAT(logs_.Lines()[1],
              HasSubstr("reverse-proxy: the dashboard could not be asked about a session ("));

  // With no dashboard configured there is nowhere to redirect to, so even a GET gets a 503.
  Gate& none = Make("");
  http::Request any = Browser("GET", "/");
  auto answer = none.admit(any, HeaderRoute(), false);
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->body, "this app opens from the Pelmor dashboard, which is not running here\n");
}

// An empty session cookie counts as none: the browser is sent to sign in without the dashboard
// being asked.
TEST_F(AccessGateTest, NotSignedInHasNoCheck) {
  Gate& gate = Make();
  http::Request request = Browser("GET", "/", "pelmor_session=; a=1");
  EXPECT_EQ(gate.admit(request, HeaderRoute(), false)->status, 303);
  EXPECT_EQ(dashboard_.checks(), 0);
}

TEST_F(AccessGateTest, PeerKeyIsReadAgainWhenItChanges) {
  Gate& gate = Make();
  ASSERT_TRUE(gate.whose(base::Context::Background(), "tok", "a"));
  dir_.WriteFile("peer.key", "peer-key-2");
  struct timeval times[2] = {{3000, 0}, {3000, 0}};
  ASSERT_EQ(::utimes(dir_.Path("peer.key").c_str(), times), 0);
  // Another app name than in the first call. With the same one the cached answer would do, and no
  // request would carry the new key.
  ASSERT_TRUE(gate.whose(base::Context::Background(), "tok", "b"));
  auto seen = dashboard_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].peer_key, "peer-key-1");
  EXPECT_EQ(seen[1].peer_key, "peer-key-2");
}

// The dashboard is addressed under the household's own name only if the host is the app's name
// followed by a name in the domain; `mealie.home.nesk.example` then gives `home.nesk.example`,
// over https when certified.
TEST(OpenUrlTest, PerNameAndCertificate) {
  struct Case {
    std::string_view host;
    bool certified;
    std::string_view want;
  };
  // The first host is lower-cased and loses its port and trailing dot. An IP address, a `.local`
  // name and a host that starts with another app's name fall back to `pelmor.local` over plain
  // http, certificate or not.
  const Case kCases[] = {
      {"Mealie.Home.Nesk.Example.:443", true,
       "https://home.nesk.example/open/mealie?host=mealie.home.nesk.example&to=%2Fr%3Fa%3D1"},
      {"mealie.home.nesk.example", false,
       "http://home.nesk.example/open/mealie?host=mealie.home.nesk.example&to=%2Fr%3Fa%3D1"},
      {"10.0.0.5", true, "http://pelmor.local/open/mealie?host=10.0.0.5&to=%2Fr%3Fa%3D1"},
      {"pelmor-mealie.local", true,
       "http://pelmor.local/open/mealie?host=pelmor-mealie.local&to=%2Fr%3Fa%3D1"},
      {"files.home.nesk.example", true,
       "http://pelmor.local/open/mealie?host=files.home.nesk.example&to=%2Fr%3Fa%3D1"},
  };
  for (const Case& c : kCases) {
    http::Request request = http::Request::Make("GET", "/r?a=1");
    request.host = std::string(c.host);
    EXPECT_EQ(openURL(request, "mealie", c.certified, "pelmor.local", "nesk.example"), c.want)
        << c.host;
  }
}

TEST(DropCookieTest, KeepsTheOthersInOrder) {
  http::Request request = http::Request::Make("GET", "/");
  // The session stands in two separate Cookie headers. Both copies go, and what is left is joined
  // into one header.
  request.header.Add("Cookie", "a=1; pelmor_session=x");
  request.header.Add("Cookie", "pelmor_session=y; b=2");
  dropCookie(request, "pelmor_session");
  EXPECT_EQ(request.header.Values("Cookie"), std::vector<std::string>{"a=1; b=2"});
  // Once the last cookie is dropped the header itself goes, instead of staying behind empty.
  dropCookie(request, "a");
  dropCookie(request, "b");
  EXPECT_THAT(request.header.Values("Cookie"), IsEmpty());
}

}  // namespace
}  // namespace pelmor::reverseproxy
