/*
 * Drives wishes and polling fragments through whole requests to a test dashboard, with a scripted
 * port in the host's place. The fixture lists photos as available and chess as not, then signs in;
 * the tests pass its cookie, or leave it out to get 401. In the wish tests the port's answer must
 * be set before the post, because that answer decides whether the catalog changes. The fragment
 * test uses no directive: it puts an install record into the app's state and later marks it done.
 */
#include "dashboard/app_cards.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dashboard/test_support.h"

namespace pelmor::dashboard {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

CatalogApp Entry(std::string name, bool available, bool wished = false) {
  CatalogApp a;
  a.name = std::move(name);
  // Taken from a.name, since name has already been moved from.
  a.title = TitleOf(a.name);
  a.available = available;
  a.wished = wished;
  return a;
}

class AppCardsTest : public ::testing::Test {
 protected:
  AppCardsTest() {
    // The upper bound of AwaitCatalog's polling. The scripted answer changes the catalog before it
    // returns, so a wish that takes need not wait this long.
    d.app.view_wait = std::chrono::seconds(5);
    d.Listed({Entry("photos", true), Entry("chess", false)});
    cookie = d.SignIn();
  }
  // The host's side of a wish: the guest then rewrites the catalog with the flag flipped.
  void HostFlipsTheWish() {
    d.port.SetAnswer([this](const base::Context&, const api::Directive& dir) {
      // The new list is in place before Done goes back, so the handler's wait can find the flipped
      // flag. Starting from false, the first wish lists chess with true and the second with false.
      d.Listed({Entry("photos", true), Entry("chess", false, !wished_)});
      wished_ = !wished_;
      return base::Result<api::DirectiveOutcome>(api::Done(dir.id));
    });
  }
  test::TestDashboard d;
  std::string cookie;
  bool wished_ = false;
};

TEST_F(AppCardsTest, AWishSwapsItsCardOnceTheCatalogShowsIt) {
  HostFlipsTheWish();
  http::Response r = d.Post("/wish/chess", "", cookie, {{"HX-Request", "true"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(r.body, HasSubstr("Your wish is recorded."));
  EXPECT_THAT(r.body, HasSubstr("Never mind"));
  // Pressed again: taken back, and the card says so.
  r = d.Post("/wish/chess", "", cookie, {{"HX-Request", "true"}});
  EXPECT_THAT(r.body, HasSubstr("I want this"));
  ASSERT_EQ(d.port.Sent().size(), 2u);
  EXPECT_EQ(d.port.Sent()[1].kind, "wish");
  // Taking a wish back sends the same kind and name as making it: the directive does not say which
  // way the flag goes.
  EXPECT_EQ(d.port.Sent()[1].payload, "chess");
  // Without htmx the browser goes back.
  EXPECT_EQ(d.Post("/wish/chess", "", cookie, {{"Referer", "http://pelmor.local/apps"}}).status,
            303);
}

TEST_F(AppCardsTest, AWishFailureIsOnlyLogged) {
  // This answer leaves the catalog alone, so the card must go on offering the wish.
  d.port.SetAnswer([](const base::Context&, const api::Directive& dir) {
    return base::Result<api::DirectiveOutcome>(api::Failed(dir.id, "chess can be installed"));
  });
  http::Response r = d.Post("/wish/chess", "", cookie, {{"HX-Request", "true"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("I want this"));
  EXPECT_THAT(d.logs.Lines(), Contains("dashboard: wish chess: chess can be installed"));
  // Here there is no outcome at all, and the error's text stands where the host's detail stood in
  // the log line.
  d.port.SetAnswer([](const base::Context&, const api::Directive&) {
    return base::Result<api::DirectiveOutcome>(base::Fail(base::Error("no port")));
  });
  d.Post("/wish/chess", "", cookie);
  EXPECT_THAT(d.logs.Lines(), Contains("dashboard: wish chess: no port"));
  EXPECT_EQ(d.Post("/wish/unknown", "", cookie).status, 404);
  EXPECT_EQ(d.Post("/wish/chess", "").status, 401);
}

TEST_F(AppCardsTest, FragmentsPollWhileAnInstallRunsThenAskForAReload) {
  Install record;
  record.started = d.now;
  {
    // The inner scope releases mu before the request, as a handler that takes the same mutex would
    // otherwise block.
    std::lock_guard lock(d.app.mu);
    d.app.installs["photos"] = record;
  }
  http::Response r = d.Get("/f/apps-running", cookie);
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("Installing apps"));
  r = d.Get("/f/install?app=photos", cookie);
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr(R"(hx-get="/f/install?app=photos")"));
  EXPECT_THAT(r.body, HasSubstr("Installing</span>"));

  {
    std::lock_guard lock(d.app.mu);
    // The record stays in the map, so the 204 answers do not depend on the entry being gone.
    d.app.installs["photos"].done = true;
  }
  d.Installed({"photos"});
  for (const std::string target :
       {"/f/apps-running", "/f/install?app=photos", "/f/app?app=photos"}) {
    r = d.Get(target, cookie);
    EXPECT_EQ(r.status, 204) << target;
    EXPECT_EQ(r.header.Get("HX-Refresh"), "true") << target;
    EXPECT_EQ(r.body, "") << target;
  }
  EXPECT_EQ(d.Get("/f/app?app=unknown", cookie).status, 404);
  EXPECT_EQ(d.Get("/f/nothing", cookie).status, 404);
  EXPECT_EQ(d.Get("/f/apps-running").status, 401);
}

}  // namespace
}  // namespace pelmor::dashboard
