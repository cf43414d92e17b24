/*
 * Checks how the wanted binds are worked out from manifests, catalog titles, the local zone and
 * the files versions, all served by a fake executor. A test installs manifests into a View, runs
 * filesViewWanted and compares the resulting map, whose entries come in path order. Nothing is
 * mounted here: the tests stop at the map that the reconcile step would take.
 */
#include "agent/guestagent/files/files_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent/guestagent/apps/app_records.h"
#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/files/file_versions.h"
#include "testing/guestagent/fake_executor.h"
#include "testing/guestagent/mounting_manifest.h"
#include "testing/log_capture.h"

namespace pelmor::guestagent::internal {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// View sets only the log in its environment, so the expected paths built from this also pin the
// default root.
constexpr char kRoot[] = "/run/pelmor/files-view";

// Members are initialised in the order declared, so logs has to stand before env, which takes its
// log function from it.
struct View {
  testing::FakeExecutor fake;
  testing::LogCapture logs;
  FilesViewEnv env{.log = logs.log()};

  // Installing one app under both suffixes leaves two records side by side, as when a new manifest
  // is staged over an accepted one.
  void Install(std::string_view app, std::vector<std::pair<std::string, std::string>> mounts,
               std::string_view suffix = kAcceptedSuffix) {
    fake.AddFile(appRecord(app, suffix), testing::MountingManifest(app, mounts));
  }
  // Turns both a failure and "nothing wanted" into an empty map, the failure also failing the
  // test. A test that must tell these apart calls filesViewWanted itself.
  std::map<std::string, ViewBind> Wanted() {
    auto wanted = filesViewWanted(base::Context::Background(), fake, env);
    EXPECT_TRUE(wanted) << wanted.error().message();
    return wanted && *wanted ? **wanted : std::map<std::string, ViewBind>{};
  }
};

// The inner optional must be empty, which is different from a map without entries: no files app
// means no view at all, even though "notes" has a directory to show.
TEST(FilesViewWantedTest, WithoutTheFilesAppNothingIsWanted) {
  View view;
  view.Install("notes", {{"data", "config"}});
  auto wanted = filesViewWanted(base::Context::Background(), view.fake, view.env);
  ASSERT_TRUE(wanted);
  EXPECT_FALSE(*wanted);
}

// Slashes are replaced before leading dots are stripped, so "./x" becomes ".-x" and then "-x". A
// title made only of dots comes out empty, and filesViewWanted has to replace it.
TEST(FilesViewWantedTest, FolderNames) {
  struct Case {
    std::string title;
    std::string folder;
  };
  for (const Case& c : std::vector<Case>{{"Notes", "Notes"},
                                         {"A/B", "A-B"},
                                         {"..hidden", "hidden"},
                                         {"...", ""},
                                         {"", ""},
                                         {"./x", "-x"}}) {
    EXPECT_EQ(folderName(c.title), c.folder) << c.title;
  }
}

// Apps are taken in name order, so "home-assistant" claims the folder "Home Assistant" and "plain"
// gets its name added in brackets. "dots" falls back to the title made from its name, and the
// cache tier of "notes" is not shown. Only the files tier is read-only.
TEST(FilesViewWantedTest, TitlesTiersAndCollisions) {
  View view;
  view.Install("files", {{"data", "config"}});
  // The catalog names "notes" "Notes/Todo", "dots" "..." and "plain" "Home Assistant", which
  // "home-assistant" also gets from its name.
  view.fake.AddFile(kDashboardCatalog,
                    R"({"fetched":"2026-12-26T09:00:00+01:00","apps":[)"
                    R"({"name":"notes","title":"Notes/Todo","functionality":"","description":"",)"
                    R"("homepage":""},{"name":"dots","title":"...","functionality":"",)"
                    R"("description":"","homepage":""},{"name":"plain","title":"Home Assistant",)"
                    R"("functionality":"","description":"","homepage":""}]})");
  view.Install("notes", {{"data", "config"}, {"files", "docs"}, {"cache", "tmp"}});
  view.Install("dots", {{"unversioned", "media"}});
  view.Install("home-assistant", {{"data", "config"}});
  view.Install("plain", {{"data", "config"}});
  view.Install("twice", {{"data", "shared"}, {"files", "shared"}});
  // The folder with "(plain)" is expected first because a space sorts before a slash.
  EXPECT_THAT(view.Wanted(),
              ElementsAre(Pair(std::string(kRoot) + "/Dots/media",
                               ViewBind{"/var/lib/pelmor/unversioned/dots/media", false}),
                          Pair(std::string(kRoot) + "/Home Assistant (plain)/config",
                               ViewBind{"/var/lib/pelmor/data/plain/config", false}),
                          Pair(std::string(kRoot) + "/Home Assistant/config",
                               ViewBind{"/var/lib/pelmor/data/home-assistant/config", false}),
                          Pair(std::string(kRoot) + "/Notes-Todo/config",
                               ViewBind{"/var/lib/pelmor/data/notes/config", false}),
                          Pair(std::string(kRoot) + "/Notes-Todo/docs",
                               ViewBind{"/var/lib/pelmor/files/notes/docs", true}),
                          Pair(std::string(kRoot) + "/Twice/shared",
                               ViewBind{"/var/lib/pelmor/data/twice/shared", false})));
  // "twice" mounts "shared" from data and from files. The data tier comes first in the shown
  // order, so its bind stays writable and the other is only logged.
  EXPECT_THAT(view.logs.Lines(),
              ::testing::Contains(::testing::HasSubstr(
                  "files view: twice mounts \"shared\" in two tiers; showing the first")));
}

// "extra" is only in the staged manifest, so seeing it proves that this record replaced the
// accepted one. The broken record costs a log line and hides no other app.
TEST(FilesViewWantedTest, AStagedManifestShowsItsMounts) {
  View view;
  view.Install("files", {});
  view.Install("notes", {{"data", "config"}});
  view.Install("notes", {{"data", "config"}, {"data", "extra"}}, kStagedSuffix);
  view.fake.AddFile(appRecord("broken", kAcceptedSuffix), "{");
  EXPECT_THAT(view.Wanted(), ElementsAre(Pair(std::string(kRoot) + "/Notes/config", ::testing::_),
                                         Pair(std::string(kRoot) + "/Notes/extra", ::testing::_)));
  EXPECT_THAT(
      view.logs.Lines(),
      ::testing::Contains(::testing::HasSubstr("files view: broken.json does not parse (")));
}

// Needs the host's zone database, since the Berlin rules are read from the real file and handed to
// the fake.
TEST(FilesViewWantedTest, VersionFoldersInLocalTimeShowTheOlderOfARepeatedHour) {
  View view;
  view.Install("files", {});
  view.Install("notes", {{"files", "docs"}});
  std::ifstream zone("/usr/share/zoneinfo/Europe/Berlin", std::ios::binary);
  std::stringstream data;
  data << zone.rdbuf();
  view.fake.AddFile(kLocalZone, data.str());
  // 02:30 on the last Sunday of October is lived twice in Berlin: at 00:30 and 01:30 UTC.
  const std::string dir = kFilesVersionsDir;
  view.fake.AddDir(dir + "/notes-clock-20261025T003000Z");
  view.fake.AddDir(dir + "/notes-clock-20261025T013000Z");
  // By now the clocks have gone back to UTC+1, so 02:30 UTC reads 03.30 and gets a folder of its
  // own. The two earlier versions both read 02.30, and the bind must point at the one from 00:30
  // UTC.
  view.fake.AddDir(dir + "/notes-clock-20261025T023000Z");
  EXPECT_THAT(view.Wanted(),
              ElementsAre(Pair(std::string(kRoot) + "/Notes/Versions/2026-10-25 Sun 02.30/docs",
                               ViewBind{dir + "/notes-clock-20261025T003000Z/docs", true}),
                          Pair(std::string(kRoot) + "/Notes/Versions/2026-10-25 Sun 03.30/docs",
                               ViewBind{dir + "/notes-clock-20261025T023000Z/docs", true}),
                          Pair(std::string(kRoot) + "/Notes/docs", ::testing::_)));
}

// A record that exists but cannot be read must not pass for an app that was removed, or the
// refresh would unmount folders still in use. Compare the broken manifest above, which is readable
// and merely skipped.
TEST(FilesViewWantedTest, AnUnreadableManifestFailsTheRefresh) {
  View view;
  view.Install("files", {});
  view.fake.FailRead(appRecord("files", kAcceptedSuffix), base::Error("input/output error"));
  auto wanted = filesViewWanted(base::Context::Background(), view.fake, view.env);
  ASSERT_FALSE(wanted);
  EXPECT_EQ(wanted.error().message(), "files view: read files.json: input/output error");
}

}  // namespace
}  // namespace pelmor::guestagent::internal
