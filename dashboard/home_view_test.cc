/*
 * Checks the home view model and, in most tests, the pages rendered from it. Each test puts a
 * catalog, installed apps or running installs into a TestDashboard and then builds the model
 * through View. The fixture signs in first, because View takes the registry's first device as the
 * browser asking. Only the test of device labels passes a registry made by hand.
 */
#include "dashboard/home_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dashboard/test_support.h"

namespace pelmor::dashboard {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The version "2.0" is what an offer shows. `update` and `running` are left for the test to set,
// so an entry offers nothing by itself.
CatalogApp Entry(std::string name, bool available = true) {
  CatalogApp a;
  a.name = std::move(name);
  a.title = TitleOf(a.name);
  a.functionality = a.title + " for this home";
  a.available = available;
  a.version = "2.0";
  return a;
}

// Keeps the order, so comparing the names also checks how a list is sorted.
std::vector<std::string> Names(const std::vector<const AppView*>& apps) {
  std::vector<std::string> names;
  for (const AppView* a : apps) names.push_back(a->name);
  return names;
}

class HomeViewTest : public ::testing::Test {
 protected:
  HomeViewTest() { cookie = d.SignIn(); }
  // Reads the registry and builds the model anew on each call, so a test can change the files
  // between two calls and see the effect. It needs at least one device, which the sign-in
  // provides.
  HomeView View() {
    std::optional<Registry> registry = ReadRegistry(d.app);
    http::Request request = http::Request::Make("GET", "/", "");
    request.host = "pelmor.local";
    return BuildHomeView(d.app, request, *registry, registry->devices.at(0));
  }
  test::TestDashboard d;
  std::string cookie;
};

// Two browsers of one kind added on one day are told apart by the time each was added.
TEST_F(HomeViewTest, TwoBrowsersOfOneKindAreToldApartByWhenTheyWereAdded) {
  const base::Time day = std::chrono::sys_days{std::chrono::March / 9 / 2026};
  const std::string firefox =
      "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0";
  auto device = [](std::string id, std::string agent, base::Time created) {
    Device d;
    d.id = std::move(id);
    d.agent = std::move(agent);
    d.created = created;
    return d;
  };
  Registry registry;
  // The first three share label and day and so form one group: "a" is alone in its minute and gets
  // 14:05, while "b" and "c" share 18:30 and get seconds. "d" has the day and minute of "a" but
  // another label, and "e" has the label but another day, so both keep the bare date.
  registry.devices = {
      device("a", firefox, day + std::chrono::hours(14) + std::chrono::minutes(5)),
      device("b", firefox, day + std::chrono::hours(18) + std::chrono::minutes(30)),
      device("c", firefox,
             day + std::chrono::hours(18) + std::chrono::minutes(30) + std::chrono::seconds(7)),
      device("d", "curl/8.0", day + std::chrono::hours(14) + std::chrono::minutes(5)),
      device("e", firefox, day + std::chrono::hours(24 * 3))};
  http::Request request = http::Request::Make("GET", "/devices", "");
  HomeView view = BuildHomeView(d.app, request, registry, registry.devices[0]);
  std::vector<std::string> added;
  for (const DeviceView& v : view.devices) added.push_back(v.added);
  EXPECT_EQ(added, (std::vector<std::string>{"9 Mar 2026, 14:05", "9 Mar 2026, 18:30:00",
                                             "9 Mar 2026, 18:30:07", "9 Mar 2026", "12 Mar 2026"}));
}

// A catalog the host has not managed to read says so plainly, with where it is looked for.
TEST_F(HomeViewTest, AnUnreachableCatalogIsNamedWithItsAddress) {
  // The list of apps is present but empty and the fetch time stays zero, which is the state of a
  // catalog looked for and never read.
  Catalog unread;
  unread.apps.emplace();
  unread.url = "https://apps.pelmor.example/index.json";
  d.dir.WriteFile("catalog.json", *base::EncodeJson(unread));
  EXPECT_EQ(View().catalog_sought, "https://apps.pelmor.example/index.json");
  const std::string home = d.Get("/", cookie).body;
  EXPECT_THAT(home, HasSubstr("No catalog of apps is reachable yet: Pelmor looks for it at "
                              "<code>https://apps.pelmor.example/index.json</code> and keeps "
                              "trying."));
  // That sentence belongs to the case with no catalog state at all, which the next test covers.
  EXPECT_THAT(home, Not(HasSubstr("has not read its catalog")));
  EXPECT_THAT(d.Get("/apps", cookie).body,
              HasSubstr("Pelmor looks for it at <code>https://apps.pelmor.example/index.json"));
  // Once read, the address is no longer news.
  Catalog read = unread;
  // A fetch time that is not zero is what clears the address; the URL itself is unchanged.
  read.fetched.time = d.now;
  read.apps = std::vector<CatalogApp>{Entry("photos")};
  d.dir.WriteFile("catalog.json", *base::EncodeJson(read));
  EXPECT_EQ(View().catalog_sought, "");
}

// With no catalog and nothing installed, the app list is empty, the count is zero and the stage
// falls to "choose".
TEST_F(HomeViewTest, NothingReadYetIsTheWelcome) {
  HomeView view = View();
  EXPECT_EQ(view.stage, "choose");
  EXPECT_EQ(view.Heading(), "Welcome");
  EXPECT_EQ(view.Status(), "Pelmor is installed and running. Nothing else is, yet.");
  EXPECT_FALSE(view.catalog);
  const std::string page = d.Get("/", cookie).body;
  EXPECT_THAT(page, HasSubstr("What should this machine run?"));
  // The form is the card, so its header, section and footer are the card's own and carry its
  // inset (a card around the form gave its words none).
  EXPECT_THAT(page, HasSubstr("<form class=\"card wide\" name=\"chooser\""));
  EXPECT_THAT(page, HasSubstr("Pelmor has not read its catalog of apps yet."));
  EXPECT_THAT(page, Not(HasSubstr("At a glance")));
}

// The installed app is missing from the catalog, so it is added after "photos" and lands at index
// 1. "photos" is then the one app still available in the glance line.
TEST_F(HomeViewTest, AnAppOnlyTheRoutesTableKnowsIsInstalledAndTitledFromItsName) {
  d.Listed({Entry("photos")});
  d.Installed({"home-assistant"});
  HomeView view = View();
  ASSERT_EQ(view.apps.size(), 2u);
  EXPECT_EQ(view.apps[1].name, "home-assistant");
  EXPECT_EQ(view.apps[1].title, "Home Assistant");
  EXPECT_TRUE(view.apps[1].installed && view.apps[1].available);
  EXPECT_TRUE(view.apps[1].preselected);
  EXPECT_EQ(view.stage, "running");
  EXPECT_EQ(view.Heading(), "Home");
  EXPECT_EQ(view.Status(), "Everything is running.");
  const std::string page = d.Get("/", cookie).body;
  EXPECT_THAT(page, HasSubstr("Home Assistant running · 1 available"));
  EXPECT_THAT(page, HasSubstr("1 running</span>"));
  EXPECT_THAT(page, HasSubstr("Apps running"));
  EXPECT_THAT(page, HasSubstr("Suggested apps"));
}

// "c" is installed and "soon" is not available, which leaves a, b, d, files, e to suggest from.
// Moving "files" to the front and cutting at three drops "d" and "e".
TEST_F(HomeViewTest, SuggestedPutsFilesFirstAndKeepsThree) {
  d.Listed({Entry("a"), Entry("b"), Entry("soon", false), Entry("c"), Entry("d"), Entry("files"),
            Entry("e")});
  d.Installed({"c"});
  HomeView view = View();
  EXPECT_EQ(Names(view.Suggested()), (std::vector<std::string>{"files", "a", "b"}));
  EXPECT_EQ(Names(view.Installable()), (std::vector<std::string>{"a", "b", "d", "files", "e"}));
  EXPECT_EQ(Names(view.Soon()), (std::vector<std::string>{"soon"}));
  EXPECT_EQ(Names(view.HomeApps()), (std::vector<std::string>{"c"}));
}

// Both entries carry the update flag, and only the installed one gets the offer.
TEST_F(HomeViewTest, AnOfferNeedsTheAppInstalled) {
  CatalogApp photos = Entry("photos");
  photos.update = true;
  photos.running = "1.0";
  CatalogApp notes = Entry("notes");
  notes.update = true;
  d.Listed({photos, notes});
  d.Installed({"photos"});
  HomeView view = View();
  EXPECT_EQ(view.Find("photos")->offer, "2.0");
  EXPECT_TRUE(view.Find("photos")->Offering());
  EXPECT_EQ(view.Find("notes")->offer, "");
}

// The catalog lists Photos before Files, so the waiting title is met before the app that is
// installing, and `next` must still name it. "notes" has no install record and is not named.
TEST_F(HomeViewTest, TheFirstOfASetInstallsAndNamesTheOnesWaiting) {
  d.Listed({Entry("photos"), Entry("files"), Entry("notes")});
  Install record;
  record.started = d.now;
  record.set = std::vector<std::string>{"files", "photos"};
  {
    // The lock guards the installs map and is released at the end of the block, before View reads
    // the installs.
    std::lock_guard lock(d.app.mu);
    d.app.installs["files"] = record;
    d.app.installs["photos"] = record;
  }
  HomeView view = View();
  ASSERT_TRUE(view.installing);
  EXPECT_EQ(view.apps[*view.installing].name, "files");
  EXPECT_EQ(view.apps[*view.installing].install->next, "Photos");
  EXPECT_EQ(view.stage, "installing");
  EXPECT_EQ(view.Heading(), "Setting up");
  EXPECT_EQ(view.Status(), "Your apps are on their way.");
  // Nothing is installed yet, so the title speaks of installing alone.
  EXPECT_EQ(view.AppsTitle(), "Installing apps");
  EXPECT_TRUE(view.AppsMoving());
  const std::string page = d.Get("/", cookie).body;
  EXPECT_THAT(page, HasSubstr(R"(hx-get="/f/apps-running" hx-trigger="every 5s")"));
  EXPECT_THAT(page, HasSubstr("Installing</span>"));
  EXPECT_THAT(page, HasSubstr("Waiting</span>"));
  const std::string apps = d.Get("/apps", cookie).body;
  EXPECT_THAT(apps, HasSubstr("Then Photos."));
}

TEST_F(HomeViewTest, CatalogURLsKeepOnlyWebAndImageSchemes) {
  CatalogApp a = Entry("a"), b = Entry("b");
  a.icon = "javascript:alert(1)";
  a.homepage = "ftp://example.org/";
  b.icon = "data:image/png;base64,AAAA";
  b.homepage = "HTTPS://example.org/b";
  d.Listed({a, b});
  HomeView view = View();
  EXPECT_EQ(view.Find("a")->icon, "");
  EXPECT_EQ(view.Find("a")->homepage, "");
  EXPECT_EQ(view.Find("b")->icon, "data:image/png;base64,AAAA");
  EXPECT_EQ(view.Find("b")->homepage, "HTTPS://example.org/b");
  const std::string page = d.Get("/apps", cookie).body;
  EXPECT_THAT(page, Not(HasSubstr("javascript:")));
  EXPECT_THAT(page, HasSubstr(R"(<img class="app-icon" src="data:image/png;base64,AAAA" alt="">)"));
}

}  // namespace
}  // namespace pelmor::dashboard
