/*
 * Sends requests through the whole router and checks what a client would see. The first tests fix
 * status, opening text and caching for a table of methods, paths and sessions; the next look at
 * the static files and the content security policy. The last two cover which posts are accepted by
 * their headers, and where the browser is sent after an action. Each test signs in on its own
 * dashboard where it needs a session.
 */
#include "dashboard/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/crypto/sha256.h"
#include "dashboard/test_support.h"

namespace pelmor::dashboard {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Case {
  std::string method, target;
  bool signed_in;
  int status;
  // An empty string matches any body, which suits the files whose content is checked elsewhere.
  std::string body_start;  // the body begins with it
};

TEST(RouterTest, MethodPathAndSessionGiveTheAnswer) {
  test::TestDashboard d;
  const std::string cookie = d.SignIn();
  ASSERT_FALSE(cookie.empty());
  const std::string not_found = "404 page not found\n";
  // Some rows differ in a single detail, such as a trailing slash, a capital letter or the method,
  // and each of those turns a page into a 404. Without a session an existing page gives 401, but
  // an unknown path gives 404, since no route asked for one. The bare `/join` gives 410 because no
  // join is waiting.
  const Case cases[] = {
      {"HEAD", "/healthz", false, 200, "ok: dashboard up\n"},
      {"POST", "/healthz", false, 200, "ok: dashboard up\n"},
      {"GET", "/healthz", false, 200, "ok: dashboard up\n"},
      {"HEAD", "/", true, 404, not_found},
      {"PUT", "/devices", true, 404, not_found},
      {"GET", "/", false, 401, "<!DOCTYPE html>"},
      {"GET", "/", true, 200, "<!DOCTYPE html>"},
      {"GET", "/?code=", false, 401, "<!DOCTYPE html>"},
      {"GET", "/?code=", true, 200, "<!DOCTYPE html>"},
      {"GET", "/?hop=stale", false, 401, "<!DOCTYPE html>"},
      {"GET", "/devices?hop=stale", true, 200, "<!DOCTYPE html>"},
      {"GET", "/devices", false, 401, "<!DOCTYPE html>"},
      {"GET", "/devices/", true, 404, not_found},
      {"GET", "/Devices", true, 404, not_found},
      {"POST", "/devices", true, 404, not_found},
      {"GET", "/f/app", false, 401, "<!DOCTYPE html>"},
      {"GET", "/f/nothing", true, 404, not_found},
      {"POST", "/f/app", true, 404, not_found},
      {"GET", "/app.css", false, 200, ""},
      {"HEAD", "/app.css", false, 404, not_found},
      {"GET", "/htmx-2.0.11.min.js", false, 200, ""},
      {"GET", "/favicon.png", false, 200, "\x89PNG"},
      {"GET", "/lockup.png", false, 200, "\x89PNG"},
      {"GET", "/lockup-dark.png", false, 200, "\x89PNG"},
      {"GET", "/other.png", true, 404, not_found},
      {"GET", "/join", false, 410, "<!DOCTYPE html>"},
      {"POST", "/devices/revoke", false, 401, "<!DOCTYPE html>"},
      {"POST", "/devices/approve", false, 401, "<!DOCTYPE html>"},
      {"GET", "/devices/approve", true, 404, not_found},
      {"GET", "/nowhere", true, 404, not_found},
      {"GET", "/nowhere", false, 404, not_found},
  };
  for (const Case& c : cases) {
    // The signed-out rows send an empty cookie, though the dashboard does have a signed-in device.
    http::Response r = d.Serve(c.method, c.target, "", c.signed_in ? cookie : "", {});
    const std::string what = c.method + " " + c.target + (c.signed_in ? " signed in" : "");
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_THAT(r.body, StartsWith(c.body_start)) << what;
    // Checked for each row, refusals and 404s included, because the header is added after routing.
    EXPECT_EQ(r.header.Get("Content-Security-Policy"), d.app.csp) << what;
  }
}

TEST(RouterTest, EveryAnswerButTheStaticFilesIsNotKept) {
  test::TestDashboard d;
  const std::string cookie = d.SignIn();
  for (const std::string target : {"/app.css", "/htmx-2.0.11.min.js", "/favicon.png"}) {
    EXPECT_FALSE(d.Get(target).header.Has("Cache-Control")) << target;
  }
  // These cover a page, the health check, a 404 and the join page, each with and without a
  // session.
  for (const std::string target : {"/", "/devices", "/healthz", "/nowhere", "/join"}) {
    EXPECT_EQ(d.Get(target, cookie).header.Get("Cache-Control"), "no-store") << target;
    EXPECT_EQ(d.Get(target).header.Get("Cache-Control"), "no-store") << target;
  }
}

TEST(RouterTest, StaticFilesHaveTheirTypes) {
  test::TestDashboard d;
  EXPECT_EQ(d.Get("/app.css").header.Get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(d.Get("/htmx-2.0.11.min.js").header.Get("Content-Type"),
            "text/javascript; charset=utf-8");
  EXPECT_EQ(d.Get("/favicon.png").header.Get("Content-Type"), "image/png");
  // The version in the script's text must agree with the one in its path, or a browser could keep
  // an old copy under the new name.
  EXPECT_THAT(std::string(HtmxJS()), HasSubstr("2.0.11"));
  EXPECT_THAT(std::string(AppCSS()), HasSubstr(".sidebar"));
}

// The chooser's app cards hold their words directly, so they carry the card's inset themselves.
TEST(RouterTest, TheChoosersCardsHaveAnInset) {
  const std::string css(AppCSS());
  // Takes the text from the selector to its first closing brace, so the padding must be in this
  // very rule and not in a later one.
  const size_t rule = css.find(".chooser-app{");
  ASSERT_NE(rule, std::string::npos);
  EXPECT_THAT(css.substr(rule, css.find('}', rule) - rule), HasSubstr("padding-inline"));
}

TEST(RouterTest, TheHeaderAdmitsExactlyTheTwoScriptsAndNoFraming) {
  // The policy names each inline script by the hash of its exact bytes, so the expected value is
  // computed from the scripts themselves. Editing a script changes both sides together; a policy
  // built from other text would make browsers block it.
  EXPECT_EQ(ContentSecurityPolicy(),
            "script-src 'self' 'sha256-" + base::kBase64Std.Encode(crypto::Sha256(ThemeScript())) +
                "' 'sha256-" + base::kBase64Std.Encode(crypto::Sha256(DrawerScript())) +
                "'; frame-ancestors 'none'");
}

// A page on an app's name is same-site with the dashboard, so its POSTs carry the cookie.
TEST(RouterTest, PostsFromElsewhereAreRefused) {
  test::TestDashboard d;
  const std::string cookie = d.SignIn();
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Without either header a post is allowed. When Sec-Fetch-Site says same-site, a matching Origin
  // does not rescue it. Origin alone is compared by host and port: the scheme and the case of
  // letters do not matter, but a subdomain or port 8443 does. An empty Origin is not the same as
  // none and is refused.
  const struct {
    Headers headers;
    bool allowed;
  } cases[] = {
      {{}, true},
      {{{"Sec-Fetch-Site", "same-origin"}}, true},
      {{{"Sec-Fetch-Site", "none"}}, true},
      {{{"Sec-Fetch-Site", "same-site"}}, false},
      {{{"Sec-Fetch-Site", "cross-site"}}, false},
      {{{"Sec-Fetch-Site", "same-site"}, {"Origin", "https://pelmor.local"}}, false},
      {{{"Origin", "https://pelmor.local"}}, true},
      {{{"Origin", "http://PELMOR.local"}}, true},
      {{{"Origin", "https://ha.pelmor.local"}}, false},
      {{{"Origin", "https://pelmor.local:8443"}}, false},
      {{{"Origin", "null"}}, false},
      {{{"Origin", ""}}, false},
  };
  // One newline comes from the router's text and one from the plain error around it.
  const std::string refused = "that request did not come from a pelmor page\n\n";
  int device = 0;
  for (const auto& c : cases) {
    std::string what;
    for (const auto& [k, v] : c.headers) what += k + "=" + v + " ";
    // Each case from a device of its own: one device holds only two joins.
    Headers headers = c.headers;
    headers.emplace_back("X-Forwarded-For", "192.168.1." + std::to_string(++device));
    // `/nowhere` is in the list to show that the refusal comes before routing: a foreign post
    // there gets 403, not 404.
    for (const std::string path : {"/devices/approve", "/join", "/devices/revoke", "/nowhere"}) {
      http::Response r = d.Post(path, "code=1", cookie, headers);
      if (c.allowed) {
        // The allowed posts end differently on each path, so it is enough that they got past the
        // origin check.
        EXPECT_NE(r.body, refused) << what << path;
      } else {
        EXPECT_EQ(r.status, 403) << what << path;
        EXPECT_EQ(r.body, refused) << what << path;
        EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
      }
    }
  }
  // The proxy redeems hop codes from its own loopback connection, not from a page.
  http::Response gate = d.Post("/gate/redeem", "", "", {{"Sec-Fetch-Site", "cross-site"}});
  // The 404 shows that the request reached the gate's handler although its header says cross-site,
  // which would give 403 elsewhere.
  EXPECT_EQ(gate.status, 404);
  EXPECT_EQ(d.app.pending.size(), 5u) << "one join for each allowed case, none for the others";
}

// Approving a join is used as the action because it ends by going back. Only a path that names a
// section is followed: the query and fragment are dropped, a trailing slash or an unreadable
// address leads to the front page, and a bare path works as well as a full address.
TEST(RouterTest, BackGoesToTheSectionTheRequestCameFrom) {
  test::TestDashboard d;
  const std::string cookie = d.SignIn();
  const struct {
    std::string referer, want;
  } cases[] = {
      {"", "/"},
      {"https://pelmor.local/devices?x=1#top", "/devices"},
      {"https://pelmor.local/apps", "/apps"},
      {"https://pelmor.local/devices/", "/"},
      {"/backup", "/backup"},
      {"::not a url", "/"},
  };
  for (const auto& c : cases) {
    // Emptied so that the first entry is the join made next, and so that six rounds from one
    // device do not meet its limit of two.
    d.app.pending.clear();
    ASSERT_EQ(d.Post("/join", "").status, 303);
    const std::string code = d.app.pending.begin()->first;
    http::Response r =
        d.Post("/devices/approve", "code=" + code, cookie,
               c.referer.empty()
                   ? std::vector<std::pair<std::string, std::string>>{}
                   : std::vector<std::pair<std::string, std::string>>{{"Referer", c.referer}});
    EXPECT_EQ(r.status, 303) << c.referer;
    EXPECT_EQ(r.header.Get("Location"), c.want) << c.referer;
  }
}

}  // namespace
}  // namespace pelmor::dashboard
