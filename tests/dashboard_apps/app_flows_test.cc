// The dashboard's app pages in Chromium, driven by playwright-core (app_flows.cjs): the chooser's
// install of two apps followed on the home list to the end, a failed install tried again, a wish
// swapped in place, the storage card measured and its cache cleared, the history card's tint and
// an undo through its confirmation, and "Open Home Assistant" landing on Home Assistant's login
// address. The dashboard is served in process over files in a temporary folder; the admin port is
// scripted: each directive kind is answered from the table in SetUp. The script plays the guest
// agent, which writes the routes table and the pull records, and tells the scripted host through
// signal files when what it waits for has been seen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "agent/hass/sign_in_url.h"
#include "agent/hass/stand_in.h"
#include "base/json.h"
#include "base/read_file.h"
#include "dashboard/care_test_support.h"
#include "shared/manifest/snapshot.h"
#include "shared/routes/hostname.h"
#include "tests/dashboard/in_process_browser.h"

namespace pelmor::dashboard {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

using Outcome = base::Result<api::DirectiveOutcome>;
using Answer = std::function<Outcome(const base::Context&, const api::Directive&)>;

base::Time Now() {
  return base::Time(std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()));
}

std::string FilesManifest(const std::string& version) {
  return R"({"name":"files","version":")" + version +
         R"(","containers":[{"name":"app","image":"ghcr.io/files@sha256:)" + std::string(64, 'a') +
         R"(","mounts":[{"tier":"files","dir":"files","path":"/files"}],"primary":true,)"
         R"("port":80,"healthPath":"/"}],"size":10,"installedSize":300000000})";
}

manifest::SnapshotEntry Point(const std::string& trigger, base::Time at, const std::string& version,
                              std::vector<manifest::Reason> reasons, const std::string& consistency,
                              const std::string& health = "healthy") {
  manifest::SnapshotEntry e;
  e.member = manifest::SnapshotMember("files", trigger, at);
  e.meta.app = "files";
  e.meta.trigger = trigger;
  e.meta.consistency = consistency;
  e.meta.manifest = FilesManifest(version);
  e.meta.event = manifest::Event{at, std::move(reasons)};
  e.meta.health = health;
  return e;
}

class AppFlowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::NeedBrowserPeers();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(test::EnterLoopbackOnlyNamespace());
    // Made inside the namespace, so the dashboard reaches it there on loopback.
    ha.emplace();
    ha->Set("/auth/token", {200, R"({"access_token":"access-1"})"});
    ha->Set("/api/config", {200, R"({"state":"RUNNING"})"});
    ha->Set("/api/onboarding", {404, ""});
    ha->Set("/api/pelmor/login", {200, R"({"auth_code":"owner-code"})"});
    ha->Set("/", {200, R"({"page":"Home Assistant's front end"})"});

    const base::Time now = Now();
    d.now = now;
    d.app.now = &Now;
    d.app.token_path = d.dir.Path("hass-token");
    d.dir.WriteFile("hass-token", "control-token\n");
    d.app.view_wait = std::chrono::seconds(15);
    std::filesystem::create_directories(d.dir.Path("signals"));
    std::filesystem::create_directories(d.app.pulls.records);
    std::filesystem::create_directories(d.app.pulls.tmp);
    d.Installed({});

    catalog.resize(4);
    for (auto [entry, name] : {std::pair{&catalog[0], "vaultwarden"},
                               {&catalog[1], "paperless"},
                               {&catalog[2], "files"},
                               {&catalog[3], "immich"}}) {
      entry->name = name;
      entry->title = TitleOf(name);
      entry->functionality = "Keeps " + std::string(name) + " at home";
      entry->available = entry->name != "immich";
    }
    d.Listed(catalog);

    // Oldest first; the card shows them newest first.
    history = {
        Point("app-update-before", now - std::chrono::hours(3), "1.0",
              {{"update", "Updated to 1.1"}}, "quiesced"),
        Point("app-update-before", now - std::chrono::hours(2), "1.1",
              {{"update", "Updated to 2.0"}}, "quiesced"),
        Point("start", now - std::chrono::hours(1), "2.0", {{"unhealthy", ""}}, "crash",
              "unhealthy"),
    };

    answers = {
        {"app-install",
         [this](const base::Context& ctx, const api::Directive& dir) -> Outcome {
           if (dir.payload == "files vaultwarden") {
             WaitForSignal(ctx, "set-installed");
             return api::Done(dir.id);
           }
           if (dir.payload == "paperless" && paperless_tries++ == 0) {
             return api::Failed(dir.id, "the image did not pull");
           }
           WaitForSignal(ctx, dir.payload + "-installed");
           return api::Done(dir.id);
         }},
        {"wish",
         [this](const base::Context&, const api::Directive& dir) -> Outcome {
           std::lock_guard lock(mu);
           for (CatalogApp& entry : catalog) {
             if (entry.name == dir.payload) entry.wished = !entry.wished;
           }
           d.Listed(catalog);
           return api::Done(dir.id);
         }},
        {"app-usage",
         [this](const base::Context&, const api::Directive& dir) -> Outcome {
           // Measuring for the first two looks, as the guest walks the app's areas.
           if (usage_looks++ < 2) {
             return api::Done(dir.id, R"({"measuring":true,"data":{"total":1500000,"cap":-1}})");
           }
           return api::Done(
               dir.id, R"({"data":{"total":1500000,"cap":2000000000,"members":2,"measured":true,)"
                       R"("current":1500000,"uncompressed":1500000,"history":40000},)"
                       R"("cache":{"total":0,"cap":-1,"measured":true,"current":250000000}})");
         }},
        {"app-cache-empty",
         [](const base::Context&, const api::Directive& dir) -> Outcome {
           return api::Done(dir.id);
         }},
        {"app-members",
         [this](const base::Context&, const api::Directive& dir) -> Outcome {
           return api::Done(dir.id, *base::EncodeJson(history));
         }},
        {"app-restore",
         [this](const base::Context& ctx, const api::Directive& dir) -> Outcome {
           // Runs until the browser has seen the card report it.
           WaitForSignal(ctx, "undo-seen");
           return api::Done(dir.id, "restored");
         }},
    };
    // The table is not changed once the browser runs.
    d.port.SetAnswer([this](const base::Context& ctx, const api::Directive& dir) -> Outcome {
      auto it = answers.find(dir.kind);
      if (it == answers.end()) return api::Failed(dir.id, "not scripted: " + dir.kind);
      return it->second(ctx, dir);
    });
  }

  // Waits until the script writes the signal file `name`, or the context ends.
  void WaitForSignal(const base::Context& ctx, const std::string& name) {
    const std::string signal = d.dir.Path("signals/" + name);
    while (!std::filesystem::exists(signal) && ctx.WaitFor(std::chrono::milliseconds(50))) {
    }
  }

  // Guards the catalog the wishes change.
  std::mutex mu;
  std::map<std::string, Answer> answers;
  std::vector<CatalogApp> catalog;
  std::vector<manifest::SnapshotEntry> history;
  std::atomic<int> paperless_tries = 0;
  std::atomic<int> usage_looks = 0;
  std::optional<hass::testing::StandIn> ha;
  test::TestDashboard d;
};

TEST_F(AppFlowsTest, InstallWishStorageHistoryAndHomeAssistantInChromium) {
  std::filesystem::create_directories(d.dir.Path("shots"));
  const std::string origin = "http://" + routes::BareHostName("home-assistant");
  d.Handoff("c0de");
  base::RunResult run =
      test::DriveInChromium(d, PELMOR_SOURCE_DIR "/tests/dashboard_apps/app_flows.cjs",
                            {{"CODE", "c0de"},
                             {"FOLDER", d.dir.path()},
                             {"RECORDS", d.app.pulls.records},
                             {"LAYERS", d.app.pulls.layers},
                             {"SHOTS", d.dir.Path("shots")},
                             {"HASS_PORT", std::to_string(ha->port())},
                             {"HASS_HOST", routes::BareHostName("home-assistant")},
                             {"LOGIN_URL", hass::LoginURL(origin, "owner-code")}},
                            std::chrono::minutes(5));
  EXPECT_TRUE(run.ok()) << run.output;
  EXPECT_THAT(run.output, Not(HasSubstr("FAIL")));
  for (const char* step : {
           "ok: the chooser ticks Files and leaves the others",
           "ok: Files downloads while Vaultwarden waits",
           "ok: the installing card says what follows",
           "ok: Files installs once downloaded",
           "ok: Vaultwarden downloads once Files is in",
           "ok: Vaultwarden installs once downloaded",
           "ok: the list ends with 204 and HX-Refresh and the page reloads",
           "ok: a failed install says why and offers Try again",
           "ok: Try again installs it",
           "ok: the wish swaps the card in place",
           "ok: Never mind takes the wish back in place",
           "ok: the storage card polls until it is measured",
           "ok: Clear empties the cache and swaps the card",
           "ok: the banner offers the last healthy state",
           "ok: a focused row and the rows above it are tinted, those below are not",
           "ok: undo asks first",
           "ok: the card reports the undo while it runs",
           "ok: the undo's end reloads the page",
           "ok: Open Home Assistant lands on its login address",
           "ok: no content security violation or script error",
       }) {
    EXPECT_THAT(run.output, HasSubstr(step));
  }

  std::vector<std::string> sent;
  for (const api::Directive& dir : d.port.Sent()) sent.push_back(dir.kind + " " + dir.payload);
  EXPECT_THAT(sent, Contains("app-install files vaultwarden")) << "files first, one directive";
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "app-install paperless"), 2);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "wish immich"), 2);
  EXPECT_THAT(sent, Contains("app-cache-empty files"));
  // The row the script undid is the middle one: the update to 2.0.
  EXPECT_THAT(sent, Contains("app-restore " + history[1].member));
  EXPECT_EQ(ha->Count("/"), 1) << "the browser reached Home Assistant's front end once";
  EXPECT_EQ(ha->Count("/api/pelmor/login"), 1);
  for (const char* shot : {"home-installing.png", "history-tint.png"}) {
    base::Result<std::string> png = base::ReadFile(d.dir.Path("shots/") + shot);
    ASSERT_TRUE(png) << shot;
    EXPECT_EQ(png->substr(0, 4), "\x89PNG") << shot;
  }
  const std::string log = test::Logged(d);
  for (const std::string& line : {
           std::string("dashboard: install [files vaultwarden]: outcome={ID:fake-1 State:done "
                       "Detail:} err=<nil>"),
           std::string("dashboard: install paperless (update=false): outcome={ID:fake-2 "
                       "State:failed Detail:the image did not pull} err=<nil>"),
           "dashboard: undo files to " + history[1].member + ": outcome=",
       }) {
    EXPECT_THAT(log, HasSubstr(line));
  }
}

}  // namespace
}  // namespace pelmor::dashboard
