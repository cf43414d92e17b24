/*
 * Drives the uninstall flow of a test dashboard end to end: form posts go in, and the page, the
 * redirect, the directives sent and the log are checked. The fixture signs in with Vaultwarden
 * installed and Mealie merely listed, and a fake admin port stands where directives are sent, so
 * each test decides how they are answered. Kept copies are plain files in the snapshots folder,
 * and their names alone carry the app, the cause and the time. A test that needs a point or a
 * particular answer has to set it up before it posts.
 */
#include "dashboard/uninstall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "dashboard/care_test_support.h"
#include "dashboard/kept.h"
#include "testing/fake_admin_port.h"

namespace pelmor::dashboard {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;

const test::Headers kFromPage = test::FromPage("/apps");

class UninstallTest : public ::testing::Test {
 protected:
  UninstallTest() {
    // The app holds a bare pointer to the port, so the port has to live as long as the dashboard
    // does.
    d.app.port = &port;
    test::PlaceCareFiles(d);
    CatalogApp mealie;
    mealie.name = "mealie";
    mealie.title = "Mealie";
    mealie.available = true;
    CatalogApp vault;
    vault.name = "vaultwarden";
    vault.title = "Vaultwarden";
    vault.available = true;
    d.Listed({mealie, vault});
    d.Installed({"vaultwarden"});
    cookie = d.SignIn();
  }
  // A point of the ring, with its side file beside it, as the guest leaves them.
  void Point(const std::string& name) {
    // The point itself may be empty, because these tests look only at its name.
    d.dir.WriteFile("snapshots/" + name, "");
    d.dir.WriteFile("snapshots/" + name + ".json", "{}");
  }
  void Usage(std::string detail) {
    // The detail is captured by value: the answer is called during later posts, after this method
    // has returned.
    port.SetAnswer([detail](const base::Context&, const api::Directive& dir) {
      if (dir.kind == "app-usage")
        return base::Result<api::DirectiveOutcome>(api::Done(dir.id, detail));
      return base::Result<api::DirectiveOutcome>(api::Done(dir.id));
    });
  }
  // Declared before the dashboard, so it is destroyed after it and the pointer in d.app stays
  // valid to the end.
  testing::FakeAdminPort port;
  test::TestDashboard d;
  std::string cookie;
};

// Of Mealie's two uninstall points the one of 3 March wins, and thirty days on from it is 2 April.
// Points with another cause, clock or start, keep nothing, even when they are newer or the only
// ones an app has.
TEST_F(UninstallTest, KeptCopiesAreTheLatestUninstallPointOfEachApp) {
  EXPECT_THAT(KeptCopies(d.app), IsEmpty());
  Point("mealie-uninstall-20260301T100000Z");
  Point("mealie-uninstall-20260303T100000Z");
  Point("mealie-clock-20260305T100000Z");
  Point("vaultwarden-start-20260305T100000Z");
  d.dir.WriteFile("snapshots/files-uninstall-20260304T100000Z.json", "{}");  // a side file alone
  EXPECT_THAT(KeptCopies(d.app), ElementsAre(Pair("mealie", test::At("2026-03-03T10:00:00Z"))));
  EXPECT_EQ(KeptOf(d.app, "mealie"), "Thu 2 Apr");
  EXPECT_EQ(KeptOf(d.app, "vaultwarden"), std::nullopt);
  // The folder is listed anew on every call.
  std::filesystem::remove_all(d.app.snapshots_path);
  // A folder that is gone counts as nothing kept, not as an error.
  EXPECT_THAT(KeptCopies(d.app), IsEmpty());
}

// Both cases cross a month's end: 3 March plus 30 days passes 31 March and lands on 2 April, and
// 31 January plus 30 days passes the 28 days of February and lands on 2 March.
TEST_F(UninstallTest, KeptUntilIsThirtyDaysOnInTheHouseholdsZone) {
  EXPECT_EQ(KeptUntil(test::At("2026-03-03T10:00:00Z"), tz::UTC()), "Thu 2 Apr");
  EXPECT_EQ(KeptUntil(test::At("2026-01-31T23:59:59Z"), tz::UTC()), "Mon 2 Mar");
}

TEST_F(UninstallTest, TheConfirmationSendsNothingAndShowsWhatIsKept) {
  struct Case {
    std::string detail;
    std::string size;
  };
  // A size is shown only when both parts were measured: 1500000000 + 500000000 bytes make 2.00 GB,
  // counted in powers of ten. With one part unmeasured, one part absent, or a detail that does not
  // parse, the sentence simply goes without it and the page still answers 200.
  for (const Case& c :
       {Case{R"({"data":{"total":0,"cap":-1,"members":0,"measured":true,"current":1500000000},)"
             R"("files":{"total":0,"cap":-1,"members":0,"measured":true,"current":500000000}})",
             ", at most 2.00 GB"},
        Case{R"({"data":{"total":0,"cap":-1,"members":0,"measured":true,"current":1500000000},)"
             R"("files":{"total":0,"cap":-1,"members":0}})",
             ""},
        Case{R"({"data":{"total":0,"cap":-1,"members":0,"measured":true}})", ""},
        Case{"not a usage", ""}}) {
    Usage(c.detail);
    http::Response r = d.Post("/uninstall", "app=vaultwarden", cookie, kFromPage);
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body, HasSubstr("Uninstall Vaultwarden?"));
    EXPECT_THAT(r.body, HasSubstr("Its data is kept until Wed 8 Apr" + c.size +
                                  ". Installing Vaultwarden again before then"))
        << c.detail;
  }
  // Asking for the size is all the question may do; an app-uninstall here would mean that data
  // went before anyone confirmed.
  for (const api::Directive& sent : port.Sent()) EXPECT_EQ(sent.kind, "app-usage");
  EXPECT_EQ(d.Post("/uninstall", "app=nothing-here", cookie, kFromPage).status, 404);
}

TEST_F(UninstallTest, UninstallingEndsOnTheAppsPageWithTheKeptCopysCard) {
  // The fake does what the guest would: the app leaves the installed list and a point appears, so
  // the apps page requested afterwards has a kept copy to show.
  port.SetAnswer([this](const base::Context&, const api::Directive& dir) {
    if (dir.kind == "app-uninstall") {
      d.Installed({});
      Point("vaultwarden-uninstall-20260309T120000Z");
    }
    return base::Result<api::DirectiveOutcome>(api::Done(dir.id));
  });
  http::Response r = d.Post("/uninstall", "app=vaultwarden&confirm=yes", cookie, kFromPage);
  // A 303 makes the browser fetch /apps with a GET, so reloading that page does not post the
  // uninstall again.
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header.Get("Location"), "/apps");
  EXPECT_EQ(port.Sent().back().kind, "app-uninstall");
  EXPECT_EQ(port.Sent().back().payload, "vaultwarden");
  const std::string apps = d.Get("/apps", cookie).body;
  EXPECT_THAT(apps, HasSubstr("Uninstalled; its data is kept until Wed 8 Apr."));
  EXPECT_THAT(
      apps,
      HasSubstr(
          R"(<input type="hidden" name="now" value="yes"><button type="submit" class="btn" data-variant="ghost">Delete now</button>)"));

  // "Delete now" from that card asks first, then deletes.
  r = d.Post("/uninstall", "app=vaultwarden&now=yes", cookie, kFromPage);
  EXPECT_THAT(r.body, HasSubstr("Delete what Vaultwarden kept?"));
  EXPECT_THAT(r.body,
              HasSubstr("Vaultwarden was uninstalled, and its data is kept until Wed 8 Apr."));
  // Still only the app-uninstall from above: neither the apps page nor this question sent a
  // directive.
  EXPECT_EQ(port.Sent().size(), 1u);
  // From here on the port answers that the act failed. That is a delivered outcome and not an
  // error of the port, hence err=<nil> in the log line below.
  port.SetAnswer([](const base::Context&, const api::Directive& dir) {
    return base::Result<api::DirectiveOutcome>(
        api::Failed(dir.id, "vaultwarden is not installed here"));
  });
  r = d.Post("/uninstall", "app=vaultwarden&now=yes&confirm=yes", cookie, kFromPage);
  EXPECT_EQ(port.Sent().back().payload, "vaultwarden now");
  // A failure stays on the page with its reason, where a success would redirect.
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("Could not delete it: vaultwarden is not installed here"));
  EXPECT_THAT(
      test::Logged(d),
      HasSubstr(
          R"(dashboard: uninstall "vaultwarden now": outcome={ID:fake-2 State:failed Detail:vaultwarden is not installed here} err=<nil>)"));
  // Mealie was never installed and keeps nothing.
  EXPECT_THAT(d.Post("/uninstall", "app=mealie&now=yes", cookie, kFromPage).body,
              HasSubstr("Nothing of Mealie is kept on this machine."));
}

}  // namespace
}  // namespace pelmor::dashboard
