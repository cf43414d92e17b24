// The files view's real bind mounts, in the test's own mount namespace, over a real volume.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/guestagent/files/files_view.h"
#include "base/quote.h"
#include "base/strings.h"
#include "testing/guestagent/mounting_manifest.h"
#include "testing/temp_dir.h"
#include "tests/files_tier/files_fixture.h"

namespace pelmor::guestagent::internal {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Changes app records, area directories, catalog titles and versions, runs a refresh, and compares
// the mounts under the view's root with what those inputs call for. SetUp prepares the inputs but
// binds nothing, so the view stays empty until a test's first Refresh. Contents are read through
// the mount points, which shows that a bind leads to the right directory and not merely that it
// exists. TearDown unmounts the view while run_dir_, which holds the root, still exists.
class ViewMountsTest : public FilesVolume {
 public:
  void SetUp() override {
    FilesVolume::SetUp();
    if (IsSkipped() || HasFailure()) return;
    env_ = filesViewIn(run_dir_.path(), base::Logf());
    fs::create_directories(env_.root);
    fs::create_directories(kAppsDir);
    // The view depends on this record: once it is removed, a refresh empties the root.
    Install("files", {{"data", "config"}});
    MakeArea("data", "notes", "settings");
    MakeArea("files", "notes", "letter");
    // Two tiers claim the folder "config" and "later" has no directory behind it, so each test
    // starts with a name clash and a missing source.
    Install("notes", {{"data", "config"}, {"files", "config"}, {"unversioned", "later"}});
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after SetUp skipped, when env_ was never filled in.
    if (IsSkipped()) return;
    EXPECT_TRUE(tearDownFilesView(ctx_, os_, env_));
  }

  // Opening the stream truncates the record, so a second call for the same app replaces its
  // mounts. The temporary stream closes at the end of the statement, so the next refresh reads a
  // complete file.
  void Install(std::string_view app, std::vector<std::pair<std::string, std::string>> mounts) {
    std::ofstream(appRecord(app, kAcceptedSuffix)) << testing::MountingManifest(app, mounts);
  }
  // The title passes through Quote, which supplies the quotation marks and escapes tabs, newlines
  // and backslashes for JSON. The app name is inserted as it is, so it must need no escaping.
  void Catalog(std::string_view app, std::string_view title) {
    fs::create_directories(run_dir_.path() + "/dashboard");
    std::ofstream(run_dir_.path() + "/dashboard/catalog.json")
        << R"({"fetched":"2026-12-26T09:00:00+01:00","apps":[{"name":")" << app << R"(","title":)"
        << base::Quote(title) << R"(,"functionality":"","description":"","homepage":""}]})";
  }
  void Refresh(Executor& executor) {
    base::Status refreshed = refreshFilesView(ctx_, executor, env_);
    EXPECT_TRUE(refreshed) << refreshed.error().message();
  }
  void Refresh() { Refresh(os_); }
  // Duplicates are kept: two mounts stacked on one point give two entries, which the stacking and
  // concurrency tests rely on. Sorting makes the result independent of the order of the mount
  // table.
  std::vector<std::string> Mounts() {
    auto points = viewMounts(os_, env_);
    EXPECT_TRUE(points);
    std::vector<std::string> sorted = points ? *points : std::vector<std::string>{};
    std::ranges::sort(sorted);
    return sorted;
  }
  std::string In(std::string_view relative) { return env_.root + "/" + std::string(relative); }
  // Tries a real create, since permission bits do not show a read-only mount. A missing directory
  // also gives false.
  static bool WritableDir(const std::string& dir) {
    const std::string probe = dir + "/.probe";
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
  }

  testing::TempDir run_dir_;
  FilesViewEnv env_;
};

TEST_F(ViewMountsTest, AreasAndVersionsFollowEachRefresh) {
  Refresh();
  // Data areas read-write, files areas read-only; "later" has no directory yet.
  EXPECT_THAT(Mounts(), ::testing::ElementsAre(In("Notes/config")));
  EXPECT_EQ(Read(In("Notes/config/state")), "settings");
  EXPECT_TRUE(WritableDir(In("Notes/config")));
  // The data tier won "config": the files area's one is not shown, nor its versions.
  const std::string version = TakeVersion("notes", std::chrono::system_clock::now() - 2h);
  Refresh();
  EXPECT_THAT(Mounts(), ::testing::ElementsAre(In("Notes/config")));

  // Moving the files area to "docs" ends the clash over "config", so that area and its versions
  // can now be shown.
  Install("notes", {{"data", "config"}, {"files", "docs"}, {"unversioned", "later"}});
  fs::create_directories(Area("files", "notes") + "/docs");
  std::ofstream(Area("files", "notes") + "/docs/letter") << "dear";
  // Taken after docs was created, so this version contains the folder and the earlier one does
  // not.
  const std::string with_docs = TakeVersion("notes", std::chrono::system_clock::now() - 1h);
  Refresh();
  std::vector<std::string> mounts = Mounts();
  // The three are config, docs, and the docs folder of the newer version.
  ASSERT_EQ(mounts.size(), 3u) << base::Join(mounts, "\n");
  EXPECT_EQ(Read(In("Notes/docs/letter")), "dear");
  EXPECT_FALSE(WritableDir(In("Notes/docs")));
  // The older version has no docs directory: only the newer shows.
  const auto versions = std::ranges::count_if(
      mounts, [](const std::string& p) { return p.find("/Versions/") != std::string::npos; });
  EXPECT_EQ(versions, 1);

  // An area that appears later is bound then.
  MakeArea("unversioned", "notes", "x");
  fs::create_directories(Area("unversioned", "notes") + "/later");
  Refresh();
  EXPECT_THAT(Mounts(), ::testing::Contains(In("Notes/later")));

  // A deleted and re-made directory is bound anew.
  fs::remove_all(Area("data", "notes") + "/config");
  fs::create_directories(Area("data", "notes") + "/config");
  std::ofstream(Area("data", "notes") + "/config/state") << "fresh";
  // A bind mount holds the directory itself, not its path, so the view still shows the deleted,
  // empty one until a refresh binds its replacement.
  EXPECT_EQ(Read(In("Notes/config/state")), "(none)");
  Refresh();
  EXPECT_EQ(Read(In("Notes/config/state")), "fresh");

  // A pruned version leaves the view, its folders with it.
  ASSERT_TRUE(run_("btrfs", {"subvolume", "delete", with_docs}));
  Refresh();
  // The older version is still on the volume, but it has no folder to show, so an empty Versions
  // folder must not remain.
  EXPECT_FALSE(fs::exists(In("Notes/Versions")));
  (void)version;

  // Without the Files app everything goes, the root stays.
  fs::remove(appRecord("files", kAcceptedSuffix));
  Refresh();
  EXPECT_TRUE(Mounts().empty());
  EXPECT_TRUE(fs::exists(env_.root));
  EXPECT_TRUE(fs::is_empty(env_.root));
}

TEST_F(ViewMountsTest, StackedMountsAndEscapedNamesSettleInOneRefresh) {
  // The kernel writes spaces, tabs, newlines and backslashes in its mount tables as octal escapes
  // (\040, \011, \012, \134). Unless they are decoded, the listed points would not match the
  // wanted paths and the binds would look foreign.
  Catalog("notes", "My notes\twith\\odd\nnames");
  Refresh();
  const std::string point = In("My notes\twith\\odd\nnames/config");
  ASSERT_THAT(Mounts(), ::testing::ElementsAre(point));
  // The same source is mounted again on the same point, so the path and contents look right and
  // only the number of entries shows the extra layer.
  ASSERT_TRUE(run_("mount", {"--bind", Area("data", "notes") + "/config", point}));
  EXPECT_EQ(Mounts().size(), 2u);
  Refresh();
  EXPECT_THAT(Mounts(), ::testing::ElementsAre(point));
  // Unchanged, the next refresh changes nothing: no mount, no unmount.
  FailingOs watching;
  Refresh(watching);
  EXPECT_THAT(watching.commands, ::testing::IsEmpty());
  // A changed title moves the binds and removes the old folders.
  Catalog("notes", "Notebook");
  Refresh();
  EXPECT_THAT(Mounts(), ::testing::ElementsAre(In("Notebook/config")));
  // A folder that is still a mount point cannot be removed, so its absence also shows that the old
  // bind was unmounted first.
  EXPECT_FALSE(fs::exists(In("My notes\twith\\odd\nnames")));
}

// Four threads run five refreshes each, 20 in all, starting from an unbound view, so the first
// ones compete to create the same folder and bind.
TEST_F(ViewMountsTest, RefreshesAtOnceSettleOnOneTree) {
  std::vector<std::thread> refreshing;
  std::atomic<int> failed = 0;
  for (int i = 0; i < 4; ++i) {
    // The threads only count failures in an atomic; the checks run on the main thread after the
    // joins.
    refreshing.emplace_back([&] {
      for (int turn = 0; turn < 5; ++turn) {
        if (!refreshFilesView(ctx_, os_, env_)) ++failed;
      }
    });
  }
  for (std::thread& t : refreshing) t.join();
  EXPECT_EQ(failed.load(), 0);
  // Exactly one entry is expected: two refreshes that each bound the folder would leave a stack,
  // which Mounts would list twice.
  EXPECT_THAT(Mounts(), ::testing::ElementsAre(In("Notes/config")));
}

}  // namespace
}  // namespace pelmor::guestagent::internal
