#include "agent/host/apps/catalog.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/host/alerts/alert_store.h"
#include "agent/host/apps/catalog_push.h"
#include "agent/host/core_kinds.h"
#include "agent/host/doors/dispatch.h"
#include "agent/host/status.h"
#include "base/json.h"
#include "testing/fake_clock.h"
#include "testing/file_mode.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kId = "sha256:" + std::string(64, 'c');

AppSpec installedApp(std::string name, std::string manifest = {}, std::string version = {}) {
  AppSpec a;
  a.name = std::move(name);
  a.manifest = std::move(manifest);
  a.version = std::move(version);
  return a;
}

manifest::App entry(std::string name, std::string title, bool available) {
  manifest::App a;
  a.name = std::move(name);
  a.title = std::move(title);
  a.functionality = "does useful things";
  a.description = "A & B <c>.";
  a.homepage = "https://example.org";
  if (available) {
    a.available = true;
    a.version = "1.0";
    a.identity = kId;
  }
  return a;
}

// The index with mealie installable and immich not; others as given.
manifest::Index twoApps() {
  return manifest::Index{{entry("mealie", "Mealie", true), entry("immich", "Immich", false)}};
}

catalog::FetchedIndex fetched(const manifest::Index& index) {
  return catalog::FetchedIndex{index, *base::EncodeJson(index)};
}

class CatalogStateTest : public ::testing::Test {
 protected:
  CatalogStateTest() {
    s_.dir = dir_.Path("state");
    s_.logf = log_.log();
    s_.clock = &clock_;
    s_.fetch = [this](const base::Context&) -> base::Result<catalog::FetchedIndex> {
      attempts_.push_back(clock_.Now());
      if (!serve_) return base::Fail(base::Error("dial tcp: connection refused"));
      return fetched(*serve_);
    };
  }

  // Seconds since the fake clock's start of every fetch.
  std::vector<int64_t> attemptSeconds() const {
    std::vector<int64_t> out;
    for (base::Time t : attempts_) {
      out.push_back(
          std::chrono::duration_cast<std::chrono::seconds>(t - testing::FakeClock::kDefaultStart)
              .count());
    }
    return out;
  }

  std::string file(std::string_view name) { return dir_.ReadFile("state/" + std::string(name)); }

  api::DirectiveOutcome wish(const std::string& name) {
    return toggle(s_, api::Directive{"d1", "wish", name});
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  testing::LogCapture log_;
  catalogState s_;
  std::optional<manifest::Index> serve_;
  std::vector<base::Time> attempts_;
  const base::Context ctx_ = base::Context::Background();
};

TEST_F(CatalogStateTest, FirstStartOfflineRetriesThenWaitsForTheHour) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  s_.fetch = [&, cancel = cancel](const base::Context&) -> base::Result<catalog::FetchedIndex> {
    attempts_.push_back(clock_.Now());
    if (attempts_.size() == 8) cancel();
    return base::Fail(base::Error("dial tcp: connection refused"));
  };
  watch(&s_, ctx);
  EXPECT_THAT(attemptSeconds(), ElementsAre(0, 10, 40, 100, 220, 520, 3600, 3610));
  auto lines = log_.Lines();
  ASSERT_GE(lines.size(), 11u);
  EXPECT_EQ(lines[0],
            "catalog: index: dial tcp: connection refused (keeping what was read before)");
  EXPECT_EQ(lines[1], "catalog: no list read yet; trying again in 10s");
  EXPECT_EQ(lines[3], "catalog: no list read yet; trying again in 30s");
  EXPECT_EQ(lines[5], "catalog: no list read yet; trying again in 1m0s");
  EXPECT_EQ(lines[7], "catalog: no list read yet; trying again in 2m0s");
  EXPECT_EQ(lines[9], "catalog: no list read yet; trying again in 5m0s");
}

// An install is told at once what the catalog can say: none read yet, or no such app in it.
TEST_F(CatalogStateTest, AnInstallIsRefusedAtOnceWithoutACatalogOrForANameItLacks) {
  s_.url = "https://apps.pelmor.example/index.json";
  EXPECT_EQ(catalogRefusal(s_, "mealie"),
            "no catalog of apps is reachable: pelmor looks for it at "
            "https://apps.pelmor.example/index.json and has not read it yet (it keeps trying; "
            "`pelmor logs` shows why)");
  serve_ = twoApps();
  ASSERT_TRUE(read(s_, ctx_));
  EXPECT_EQ(catalogRefusal(s_, "mealie"), "");
  EXPECT_EQ(catalogRefusal(s_, "immich"), "");  // listed: the fetch says why not
  EXPECT_EQ(catalogRefusal(s_, "made-up"),
            "the catalog of apps (read from https://apps.pelmor.example/index.json) has no app "
            "\"made-up\"");
  // A later start reads the cached list.
  catalogState again;
  again.dir = s_.dir;
  again.url = s_.url;
  again.logf = log_.log();
  EXPECT_EQ(catalogRefusal(again, "mealie"), "");
}

TEST_F(CatalogStateTest, DueAfterADayOrWhenFetchedLiesAhead) {
  serve_ = twoApps();
  const struct {
    std::string label;
    base::Duration age;  // now − fetched
    bool due;
  } cases[] = {
      {"exactly 24 h", 24h, true},
      {"a second less", 24h - 1s, false},
      {"an hour old", 1h, false},
      {"fetched in the future", -2h, true},
  };
  for (const auto& c : cases) {
    catalogState s;
    s.dir = dir_.Path(c.label);
    s.clock = &clock_;
    int calls = 0;
    s.fetch = [&](const base::Context&) -> base::Result<catalog::FetchedIndex> {
      ++calls;
      return fetched(*serve_);
    };
    catalogCache cache{base::OffsetTime{clock_.Now() - c.age, 0},
                       base::RawJson{*base::EncodeJson(*serve_)}};
    dir_.WriteFile(c.label + "/catalog.json", *base::EncodeJson(cache));
    refresh(s, ctx_);
    EXPECT_EQ(calls, c.due ? 1 : 0) << c.label;
  }
}

TEST_F(CatalogStateTest, AFailedReadKeepsTheIndexAndTheFiles) {
  serve_ = twoApps();
  ASSERT_TRUE(read(s_, ctx_));
  EXPECT_EQ(log_.Lines().back(), "catalog: index read: 2 apps listed, 1 installable");
  const std::string before = file("catalog.json");
  EXPECT_EQ(testing::ModeOf(dir_.Path("state/catalog.json")) & 0777, 0600u);
  EXPECT_EQ(testing::ModeOf(dir_.Path("state")) & 0777, 0700u);

  serve_.reset();
  clock_.Advance(25h);
  EXPECT_FALSE(read(s_, ctx_));
  EXPECT_EQ(file("catalog.json"), before);
  auto v = view(&s_, {});
  ASSERT_EQ(v.apps->size(), 2u);
  EXPECT_EQ(v.fetched.time, testing::FakeClock::kDefaultStart);
}

TEST_F(CatalogStateTest, CacheBytesAreGosAndReloadWithoutTheSignature) {
  clock_.Set(base::Time(std::chrono::sys_days{std::chrono::December / 26 / 2026}) + 17h + 4min +
             5s + 120ms);
  auto berlin = tz::LoadLocation("Europe/Berlin");
  ASSERT_TRUE(berlin) << berlin.error().message();
  s_.zone = *berlin;
  const std::string raw =
      "{\n  \"apps\": [ {\"name\":\"immich\", \"title\":\"Immich\",\"functionality\":\"keeps  "
      "your photos\",\n \"description\":\"Photos & videos <safe> \u2028 here\","
      "\"homepage\":\"https://immich.app\"} ]\n}\n";
  auto index = manifest::ParseIndex(raw);
  ASSERT_TRUE(index) << index.error().message();
  s_.fetch = [&](const base::Context&) -> base::Result<catalog::FetchedIndex> {
    return catalog::FetchedIndex{*index, raw};
  };
  ASSERT_TRUE(read(s_, ctx_));
  // From Go 1.19's json.Marshal of {time.Time, json.RawMessage}.
  EXPECT_EQ(file("catalog.json"),
            R"({"fetched":"2026-12-26T18:04:05.12+01:00","index":{"apps":[{"name":"immich",)"
            R"("title":"Immich","functionality":"keeps  your photos","description":"Photos )"
            R"(\u0026 videos \u003csafe\u003e \u2028 here","homepage":"https://immich.app"}]}})");

  catalogState again;
  again.dir = s_.dir;
  again.url = s_.url;
  again.fetch = [](const base::Context&) -> base::Result<catalog::FetchedIndex> {
    ADD_FAILURE() << "a fresh cache is not fetched again";
    return base::Fail(base::Error("no"));
  };
  again.clock = &clock_;
  refresh(again, ctx_);
  auto v = view(&again, {});
  ASSERT_EQ(v.apps->size(), 1u);
  EXPECT_EQ((*v.apps)[0].description, "Photos & videos <safe> \u2028 here");
  EXPECT_EQ(v.fetched, (base::OffsetTime{clock_.Now(), 3600}));
}

TEST_F(CatalogStateTest, ACachedIndexThatNoLongerParsesIsNoIndex) {
  manifest::Index bad = twoApps();
  bad.apps[1].functionality = "one";
  catalogCache cache{base::OffsetTime{clock_.Now(), 0}, base::RawJson{*base::EncodeJson(bad)}};
  dir_.WriteFile("state/catalog.json", *base::EncodeJson(cache));
  dir_.WriteFile("state/wishes.json", "{\"not\":\"a list\"}");
  EXPECT_EQ(wish("immich").detail, "this machine has not read the catalog yet");
  EXPECT_THAT(
      log_.Lines(),
      ElementsAre(
          R"(catalog: cached index does not parse (manifest: invalid: index app "immich" functionality "one" is 1 words, want 2 to 5); reading it again)",
          HasSubstr("catalog: wishes do not parse (json: cannot unmarshal object into Go value "
                    "of type []string); starting from none")));
  refresh(s_, ctx_);
  EXPECT_EQ(attempts_.size(), 6u) << "a first read, with its retries";

  dir_.WriteFile("other/catalog.json", "{");
  catalogState broken;
  broken.dir = dir_.Path("other");
  broken.logf = log_.log();
  EXPECT_TRUE(view(&broken, {}).apps->empty());
  EXPECT_THAT(log_.Lines().back(), HasSubstr("catalog: cache does not parse ("));
}

TEST_F(CatalogStateTest, ToggleTexts) {
  std::vector<std::string> told;
  s_.tell = [&](const std::string& app) { told.push_back(app); };
  auto unread = wish("immich");
  EXPECT_EQ(unread.state, api::kStateFailed);
  EXPECT_EQ(unread.detail, "this machine has not read the catalog yet");
  EXPECT_EQ(unread.id, "d1");

  serve_ = twoApps();
  ASSERT_TRUE(read(s_, ctx_));
  const struct {
    std::string name, state, detail, file;
  } steps[] = {
      {"paperless", "failed", R"(the catalog does not list "paperless")", ""},
      {"Immich", "failed", R"(the catalog does not list "Immich")", ""},
      {"mealie", "failed", "Mealie is available; install it instead", ""},
      {"immich", "done", "the wish for Immich is recorded", R"(["immich"])"},
      {"immich", "done", "the wish for Immich is removed", "[]"},
      {"immich", "done", "the wish for Immich is recorded", R"(["immich"])"},
  };
  for (const auto& step : steps) {
    auto o = wish(step.name);
    EXPECT_EQ(o.state, step.state) << step.detail;
    EXPECT_EQ(o.detail, step.detail);
    if (!step.file.empty()) {
      EXPECT_EQ(file("wishes.json"), step.file) << step.detail;
    }
  }
  EXPECT_EQ(testing::ModeOf(dir_.Path("state/wishes.json")) & 0777, 0600u);
  EXPECT_THAT(told, ElementsAre("immich", "immich")) << "nothing is told on removal";

  // A wish for an app that has become available since is still taken back.
  serve_->apps[1] = entry("immich", "Immich", true);
  ASSERT_TRUE(read(s_, ctx_));
  EXPECT_EQ(wish("immich").detail, "the wish for Immich is removed");
  EXPECT_EQ(file("wishes.json"), "[]");
}

TEST_F(CatalogStateTest, RecordTheWishFailureKeepsTheOldList) {
  serve_ = twoApps();
  ASSERT_TRUE(read(s_, ctx_));
  dir_.WriteFile("state/wishes.json/blocker", "");  // a folder where the file should be
  auto o = wish("immich");
  EXPECT_EQ(o.state, api::kStateFailed);
  EXPECT_THAT(o.detail, ::testing::StartsWith("record the wish: "));
  EXPECT_FALSE((*view(&s_, {}).apps)[1].wished);
}

TEST_F(CatalogStateTest, ViewMarksWishesInstallsAndUpdates) {
  manifest::Index index = twoApps();
  index.apps.push_back(entry("paperless", "Paperless", true));
  serve_ = index;
  ASSERT_TRUE(read(s_, ctx_));
  wish("immich");
  InstalledApps installed;
  installed["mealie"] = installedApp("mealie", kId, "1.0");
  installed["paperless"] = installedApp("paperless", "sha256:old", "0.9");
  auto v = view(&s_, installed);
  ASSERT_EQ(v.apps->size(), 3u);
  const auto& apps = *v.apps;
  EXPECT_TRUE(apps[0].installed && !apps[0].update && apps[0].running == "1.0");
  EXPECT_TRUE(apps[1].wished && !apps[1].installed);
  EXPECT_TRUE(apps[2].installed && apps[2].update && apps[2].running == "0.9");
  EXPECT_EQ(*base::EncodeJson(view(nullptr, {})),
            R"({"fetched":"0001-01-01T00:00:00Z","apps":[]})");
}

class WishNoticeTest : public CatalogStateTest {
 protected:
  WishNoticeTest() : store_(dir_.Path("alerts.json"), nullptr, base::Logf(), clock_) {}

  void tick(const InstalledApps& installed = {}) {
    notices(&s_, ctx_, &store_, installed, log_.log());
    clock_.Advance(5s);
  }
  std::vector<std::string> records() {
    std::vector<std::string> out;
    for (const auto& r : store_.snapshot().first) out.push_back(r.kind + " " + r.title);
    return out;
  }

  AlertStore store_;
};

TEST_F(WishNoticeTest, OneOpenRecordResolvedByInstalling) {
  serve_ = twoApps();
  ASSERT_TRUE(read(s_, ctx_));
  wish("immich");
  tick();
  EXPECT_TRUE(records().empty()) << "a wish never available shows nothing";
  serve_->apps[1] = entry("immich", "Immich", true);
  ASSERT_TRUE(read(s_, ctx_));
  tick();
  tick();
  tick();
  EXPECT_THAT(records(), ElementsAre("open Immich is now available on your Pelmor"));
  auto open = store_.latest("catalog:immich");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->severity, "warning");
  EXPECT_EQ(open->body,
            "You asked for Immich (does useful things). Pelmor can install it now: open the Apps "
            "page.");
  tick({{"immich", installedApp("immich")}});
  tick({{"immich", installedApp("immich")}});
  EXPECT_THAT(records(), ElementsAre("open Immich is now available on your Pelmor",
                                     "resolved Immich: the wish is settled"));
  EXPECT_EQ(store_.latest("catalog:immich")->body,
            "It is installed now, or the wish was taken back.");
}

TEST_F(WishNoticeTest, ResolvedByTakingTheWishBackOrLeavingTheIndex) {
  manifest::Index index = twoApps();
  index.apps.push_back(entry("paperless", "Paperless", false));
  serve_ = index;
  ASSERT_TRUE(read(s_, ctx_));
  wish("immich");
  wish("paperless");
  serve_->apps[1] = entry("immich", "Immich", true);
  serve_->apps[2] = entry("paperless", "Paperless", true);
  ASSERT_TRUE(read(s_, ctx_));
  tick();
  EXPECT_THAT(records(), ElementsAre("open Immich is now available on your Pelmor",
                                     "open Paperless is now available on your Pelmor"));
  wish("immich");  // taken back
  serve_->apps.pop_back();
  ASSERT_TRUE(read(s_, ctx_));
  tick();
  tick();
  EXPECT_THAT(records(), ElementsAre("open Immich is now available on your Pelmor",
                                     "open Paperless is now available on your Pelmor",
                                     // Both names are gone from the wished list: the
                                     // name stands for the title.
                                     "resolved immich: the wish is settled",
                                     "resolved paperless: the wish is settled"));
}

TEST_F(CatalogStateTest, PushSendsOnlyChangesAndRetriesFailures) {
  serve_ = twoApps();
  ASSERT_TRUE(read(s_, ctx_));
  Config cfg;
  cfg.catalog = &s_;
  std::vector<std::string> sent;
  base::Status answer;
  DashboardCatalogOp op = [&](const base::Context& ctx,
                              const dashboard::Catalog& record) -> base::Status {
    EXPECT_TRUE(ctx.Deadline());
    sent.push_back(*base::EncodeJson(record));
    return answer;
  };
  std::string last;
  pushCatalogView(cfg, ctx_, op, nullptr, last, log_.log());
  pushCatalogView(cfg, ctx_, op, nullptr, last, log_.log());
  ASSERT_EQ(sent.size(), 1u) << "unchanged: no send";
  EXPECT_EQ(last, sent[0]);

  std::string next_run;  // the loop ran again after a reconnection
  pushCatalogView(cfg, ctx_, op, nullptr, next_run, log_.log());
  EXPECT_EQ(sent.size(), 2u);

  answer = base::Fail(base::Error("guestfirmware: control channel down"));
  wish("immich");
  pushCatalogView(cfg, ctx_, op, nullptr, last, log_.log());
  EXPECT_EQ(log_.Lines().back(), "catalog: dashboard copy: guestfirmware: control channel down");
  answer = {};
  pushCatalogView(cfg, ctx_, op, nullptr, last, log_.log());
  pushCatalogView(cfg, ctx_, op, nullptr, last, log_.log());
  ASSERT_EQ(sent.size(), 4u) << "the failed send is tried again, then nothing";
  EXPECT_THAT(sent[3], HasSubstr(R"("name":"immich",)"));
  EXPECT_THAT(sent[3], HasSubstr(R"("wished":true)"));

  pushCatalogView(cfg, ctx_, nullptr, nullptr, last, log_.log());
  cfg.catalog = nullptr;
  pushCatalogView(cfg, ctx_, op, nullptr, next_run, log_.log());
  EXPECT_EQ(sent.size(), 4u);
}

TEST_F(CatalogStateTest, LocalStatusListsInstalledAppsWithAnUpdate) {
  manifest::Index index = twoApps();
  index.apps.push_back(entry("paperless", "Paperless", true));
  index.apps[2].version = "2.0";
  serve_ = index;
  ASSERT_TRUE(read(s_, ctx_));
  Config cfg;
  cfg.catalog = &s_;
  cfg.apps = {installedApp("mealie", kId, "1.0"), installedApp("paperless", "sha256:old", "1.9")};
  EXPECT_EQ(applyStatus(cfg, api::Directive{"s", "status", ""}, nullptr).detail,
            R"({"serving":false,"attention":0,"updating":false,)"
            R"("updates":[{"name":"paperless","title":"Paperless","version":"2.0"}]})");
}

TEST_F(CatalogStateTest, TheDispatcherAnswersWishInline) {
  const Dispatcher dsp = coreDispatcher(nullptr, log_.log());
  Config cfg;
  const api::Directive d{"x", "wish", "immich"};
  auto none = dsp.dispatch(ctx_, cfg, d, Origin::kLocal, nullptr);
  EXPECT_EQ(none.state, api::kStateFailed);
  EXPECT_EQ(none.detail, "this machine reads no catalog");
  EXPECT_EQ(none.id, "x");

  serve_ = twoApps();
  ASSERT_TRUE(read(s_, ctx_));
  cfg.catalog = &s_;
  EXPECT_EQ(dsp.dispatch(ctx_, cfg, d, Origin::kLocal, nullptr).detail,
            "the wish for Immich is recorded");
}

TEST(NewCatalogTest, NeedsAStateFolderACatalogAndAGoodKeyring) {
  testing::LogCapture log;
  Config cfg;
  cfg.assignment_cache = "/var/lib/pelmor/assignment.json";
  EXPECT_EQ(newCatalog(cfg, base::Context::Background(), log.log()), nullptr);
  cfg.catalog_url = "https://catalog.example/index.json";
  auto made = newCatalog(cfg, base::Context::Background(), log.log());
  ASSERT_NE(made, nullptr) << "an empty keyring still makes a state";
  EXPECT_EQ(made->dir, "/var/lib/pelmor");
  EXPECT_FALSE(made->tell);
  cfg.update_keyring =
      "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n";
  EXPECT_EQ(newCatalog(cfg, base::Context::Background(), log.log()), nullptr);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0], ::testing::StartsWith("catalog: release keyring: "));
  EXPECT_THAT(log.Lines()[0], ::testing::EndsWith(" (the page lists only what is installed)"));
}

}  // namespace
}  // namespace pelmor::host
