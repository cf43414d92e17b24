/*
 * Checks how installed-app records are built from manifests, cached, and adopted from the cache
 * folder or from a scripted guest that plays the data volume. The fixture supplies the
 * configuration, the cache folder and the captured log; the tests call the functions directly and
 * then look at cfg.apps, the files on disk and the log lines. Several tests run steps in sequence
 * on one configuration, so each step starts from the pair the step before it left behind.
 */
#include "agent/host/apps/app_records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "agent/host/apps/app_test_support.h"
#include "base/read_file.h"

namespace pelmor::host {
namespace {

using apptest::AppRoadTest;
using apptest::jsonText;
using testing::GuestAnswer;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller reads the folder.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class AppRecordsTest : public AppRoadTest {
 protected:
  // The names in cfg.apps in their stored order, so that a test can check order as well as
  // content.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const AppSpec& a : cfg.apps) out.push_back(a.name);
    return out;
  }
  // The volume lists `listed`; each app's manifest is `manifests[name]`.
  void volume(const std::vector<std::string>& listed,
              const std::map<std::string, std::string>& manifests) {
    guest->On("app.list", GuestAnswer::Ok(base::EncodeJson(listed).value()));
    guest->Script("app.installed", {});
    std::vector<GuestAnswer> answers;
    // One answer is queued per listed name, in list order, because adoptVolumeApps asks for each
    // name once in that order. A name listed twice gets two answers, and a name without a manifest
    // gets an empty text.
    for (const std::string& n : listed) {
      auto it = manifests.find(n);
      answers.push_back(GuestAnswer::Ok(jsonText(it != manifests.end() ? it->second : "")));
    }
    guest->Script("app.installed", answers);
  }
};

TEST_F(AppRecordsTest, SpecOfNamesTheServingUnitAndDataArea) {
  manifest::Manifest m = apptest::app("notes", "1.2");
  // The container's name is set because it ends up in the serving unit's name, after the app's.
  m.containers[0].name = "server";
  m.min_memory_mb = 300;
  auto rec = specOf(apptest::text(m));
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  EXPECT_EQ(rec->spec.unit, "pelmor-notes-server.service");
  EXPECT_EQ(rec->spec.data_dir, "/var/lib/pelmor/data/notes");
  EXPECT_EQ(rec->spec.version, "1.2");
  EXPECT_EQ(rec->spec.min_memory_mb, 300);
  EXPECT_EQ(rec->spec.manifest.substr(0, 7), "sha256:");
}

// "b" is cached before "a" to show that the order comes from the file names and not from the
// writes.
TEST_F(AppRecordsTest, ReadsTheCacheInNameOrderSkippingOtherFiles) {
  ASSERT_TRUE(cacheApp(cfg, "b", apptest::text(apptest::app("b", "1"))).has_value());
  ASSERT_TRUE(cacheApp(cfg, "a", apptest::text(apptest::app("a", "1"))).has_value());
  writeFile(cfg.app_cache + "/notes.txt", "x");
  writeFile(cfg.app_cache + "/broken.json", "{");
  mkdir((cfg.app_cache + "/sub.json").c_str(), 0700);
  installedSet set = installedApps(cfg, logf);
  ASSERT_EQ(set.apps.size(), 2u);
  EXPECT_EQ(set.apps[0].name, "a");
  EXPECT_EQ(set.apps[1].name, "b");
  EXPECT_EQ(set.rendered.container_units,
            (std::vector<std::string>{"pelmor-a-web.service", "pelmor-b-web.service"}));
  // Only broken.json is logged: it has the right ending but does not parse. notes.txt and the
  // folder sub.json are dropped while listing, before anything is read.
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_NE(logs.Lines()[0].find("broken.json is unusable"), std::string::npos);
}

TEST_F(AppRecordsTest, CacheFilesAreNarrowAndNamedOnlyByAppNames) {
  // "x" is no manifest, yet it is stored: cacheApp checks the name and leaves the content to
  // whoever reads it back.
  ASSERT_TRUE(cacheApp(cfg, "notes", "x").has_value());
  struct stat st {};
  ASSERT_EQ(stat((cfg.app_cache + "/notes.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(cfg.app_cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Covers a path that climbs out of the folder, a slash, the empty name, a capital letter and a
  // leading dash.
  for (const char* bad : {"../x", "a/b", "", "Notes", "-x"}) {
    auto s = cacheApp(cfg, bad, "x");
    EXPECT_FALSE(s.has_value()) << bad;
  }
  EXPECT_FALSE(base::ReadFile(dir.Path("x.json")).has_value());
}

// Four rounds on one configuration: first adoption, the same list again, the same apps reordered,
// and an empty list.
TEST_F(AppRecordsTest, AdoptsTheVolumeOnlyWhenItChanged) {
  const std::string a = apptest::text(apptest::app("a", "1"));
  const std::string b = apptest::text(apptest::app("b", "1"));
  volume({"a", "b"}, {{"a", a}, {"b", b}});
  adoptVolumeApps(cfg, base::Context::Background(), opsOf<volumeReader>(slot), logf);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(logs.Lines().back(), "adopted 2 app(s) from the volume: [a b]");
  EXPECT_EQ(base::ReadFile(cfg.app_cache + "/a.json").value_or(""), a);

  logs.Clear();
  volume({"a", "b"}, {{"a", a}, {"b", b}});
  adoptVolumeApps(cfg, base::Context::Background(), opsOf<volumeReader>(slot), logf);
  // Names and manifest identities match the pair already held, so adoptVolumeApps returns before
  // its log line.
  EXPECT_TRUE(logs.Lines().empty());

  // Only the order differs. sameApps compares by position, so this counts as a change and the new
  // order is taken over.
  volume({"b", "a"}, {{"a", a}, {"b", b}});
  adoptVolumeApps(cfg, base::Context::Background(), opsOf<volumeReader>(slot), logf);
  EXPECT_EQ(names(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(logs.Lines().back(), "adopted 2 app(s) from the volume: [b a]");

  // An empty list that was read without error is a real answer, unlike a failed read, and it
  // empties the pair.
  volume({}, {});
  adoptVolumeApps(cfg, base::Context::Background(), opsOf<volumeReader>(slot), logf);
  EXPECT_TRUE(cfg.apps.empty());
  EXPECT_EQ(logs.Lines().back(), "adopted 0 app(s) from the volume: []");
}

TEST_F(AppRecordsTest, AVolumeNameMustBeItsManifestsOwnAndListedOnce) {
  const std::string a = apptest::text(apptest::app("a", "1"));
  // "../x" is answered with the manifest of "a", so the comparison of names must refuse it. The
  // first "a" is then accepted, and the second is refused as a repeat.
  volume({"../x", "a", "a"}, {{"../x", a}, {"a", a}});
  adoptVolumeApps(cfg, base::Context::Background(), opsOf<volumeReader>(slot), logf);
  EXPECT_EQ(names(), (std::vector<std::string>{"a"}));
  const std::vector<std::string> lines = logs.Lines();
  EXPECT_EQ(lines[0],
            R"(the volume names "../x" but its manifest names "a"; reporting without it)");
  EXPECT_EQ(lines[1], R"(the volume names "a" more than once; reporting it once)");
  EXPECT_FALSE(base::ReadFile(dir.Path("x.json")).has_value());
}

TEST_F(AppRecordsTest, AdoptsTheCacheAfterTheAppActs) {
  cfg.apps = {apptest::appSpec("old")};
  adoptInstalledApps(cfg, {"1", "app-install", "x"}, logf, api::Failed("1", "no"));
  EXPECT_EQ(names(), (std::vector<std::string>{"old"}));  // nothing cached: the pair stays
  // The cache is still empty here, but for an uninstall that means the last app is gone, so "old"
  // is dropped.
  adoptInstalledApps(cfg, {"1", "app-uninstall", "x"}, logf, api::Done("1"));
  EXPECT_TRUE(cfg.apps.empty());

  ASSERT_TRUE(cacheApp(cfg, "a", apptest::text(apptest::app("a", "1"))).has_value());
  // An app is cached by now, but "status" is not a kind that changes apps, so the cache is not
  // read.
  adoptInstalledApps(cfg, {"1", "status", ""}, logf, api::Done("1"));
  EXPECT_TRUE(cfg.apps.empty());
  adoptInstalledApps(cfg, {"1", "backup-restore", ""}, logf, api::Done("1"));
  EXPECT_EQ(names(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(
      logs.Lines().back(),
      R"(installed app "a" adopted into the running config (serving unit pelmor-a-web.service))");
}

}  // namespace
}  // namespace pelmor::host
