/*
 * Runs the layout's staging, swap, revert, commit and pruning against real files and directory
 * links, and compares what is left on disk. The swap cases commit one release, stage members of
 * the next beside it and then move between the two. The fault cases go through the fixture's
 * faulty_, whose switches stay set until they are changed, so they must be off during setup and
 * recovery. A base::Status is true on success, so ASSERT_FALSE on one demands a failure.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "agent/selfupdate/layout.h"
#include "base/duration.h"
#include "testing/selfupdate/layout_fixture.h"

namespace pelmor::selfupdate {
namespace {

namespace fs = std::filesystem;
using Names = Layout::Names;
using testing::bytes;
using testing::LayoutTest;
using testing::read;
using testing::write;

TEST_F(LayoutTest, NewCleansAndDefaults) {
  EXPECT_EQ(layout_.Base(), base_);
  EXPECT_EQ(layout_.RunDir(), dir_.Path("run"));
  ::setenv("PELMOR_DATA_DIR", "/d/x/", 1);
  // The variable is unset again before the checks, so they hold only if New reads it while
  // building the layout. The trailing slash of "/d/x/" must not show up as a double slash in the
  // joined paths.
  Layout defaults = New("", "");
  ::unsetenv("PELMOR_DATA_DIR");
  EXPECT_EQ(defaults.Base(), "/d/x/agent");
  EXPECT_EQ(defaults.RunDir(), "/d/x/run");
  EXPECT_EQ(defaults.UpdateLogPath(), "/d/x/log/pelmor-update.log");
  EXPECT_EQ(New("/a/./b/../c", "r").Base(), "/a/c");
}

// A staged manifest alone is not an update. The swap has to refuse before its first move, because
// a new manifest beside the old agent would be a mixed release.
TEST_F(LayoutTest, SwapWithoutStagedAgentChangesNothing) {
  commit("v1");
  ASSERT_TRUE(layout_.StageNextManifest("manifest v2"));
  auto [moved, err] = layout_.Swap();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "selfupdate: swap: no staged pelmor-agent.exe.next");
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(read(layout_.ManifestPath()), "manifest v1");
  EXPECT_TRUE(fs::exists(layout_.NextManifestPath()));
}

TEST_F(LayoutTest, SwapMovesOnlyStagedMembersAndRevertPutsThemBack) {
  commit("v1");
  ASSERT_TRUE(layout_.StageNext(bytes("agent v2")));
  ASSERT_TRUE(layout_.StageNextManifest("manifest v2"));
  ASSERT_TRUE(layout_.StageNextTray(bytes("tray v2")));  // a member never installed before
  EXPECT_EQ(fs::status(layout_.NextPath()).permissions() & fs::perms::all,
            static_cast<fs::perms>(0755));
  auto [moved, err] = layout_.Swap();
  ASSERT_TRUE(err) << err.error().message();
  EXPECT_EQ(moved, (Names{"pelmor-agent.exe", "manifest.json", "pelmor-tray.exe"}));
  // A swap counts as interrupted until Commit or Revert ends it; that is how a fresh start knows
  // there is something to undo.
  EXPECT_TRUE(layout_.Interrupted());
  // No QEMU link was staged, so the swap leaves the committed one pointing at v1's tree.
  EXPECT_EQ(layout_.CommittedQEMUTree(), layout_.QEMUTree("v1"));
  auto [restored, rerr] = layout_.Revert();
  ASSERT_TRUE(rerr);
  // The members come back in the reverse of the order they were moved in. The tray is not listed,
  // as it had no earlier copy.
  EXPECT_EQ(restored, (Names{"manifest.json", "pelmor-agent.exe"}));
  EXPECT_EQ(read(layout_.AgentPath()), "agent v1");
  EXPECT_EQ(read(layout_.TrayPath()), "tray v2");  // no previous copy: it stays
  EXPECT_FALSE(layout_.Interrupted());
  // Revert can be repeated: with nothing left to put back it succeeds and names nothing.
  auto [none, nerr] = layout_.Revert();
  EXPECT_TRUE(nerr);
  EXPECT_TRUE(none.empty());
}

TEST_F(LayoutTest, CommitSetsAsideExecutablesAndSweepsOldOnes) {
  commit("v1");
  write(base_ + "/pelmor-agent.exe.abc.old", "x");
  write(base_ + "/pelmor-tray.exe.def.old", "x");
  write(base_ + "/other.old", "x");
  // The sweep takes only .old files named after the layout's own executables, so other.old has to
  // survive it.
  ASSERT_TRUE(layout_.Commit());  // on a committed layout: only the sweep
  EXPECT_FALSE(fs::exists(base_ + "/pelmor-agent.exe.abc.old"));
  EXPECT_FALSE(fs::exists(base_ + "/pelmor-tray.exe.def.old"));
  EXPECT_TRUE(fs::exists(base_ + "/other.old"));
  stage("v2");
  ASSERT_TRUE(layout_.Swap().second);
  ASSERT_TRUE(layout_.Commit());
  EXPECT_EQ(release(), "v2");
  // No previous copy may outlast the commit, whichever member it belongs to, so the whole folder
  // is searched.
  for (const auto& e : fs::directory_iterator(base_)) {
    EXPECT_FALSE(e.path().string().ends_with(".prev")) << e.path();
  }
}

TEST_F(LayoutTest, EveryFaultOfSwapRevertAndCommitEndsWhole) {
  // A failure at each rename and flush, then a fresh run of what reconcile does: revert an
  // interrupted layout, commit any other. The result is always one whole release.
  for (std::string op : {"swap", "revert", "commit"}) {
    // Each round moves the fault one step further, and the loop ends at the first round in which
    // the operation finishes without meeting it. New steps in the operation are therefore covered
    // without a change here.
    for (int at = 1;; ++at) {
      SCOPED_TRACE(op + " fault " + std::to_string(at));
      fs::remove_all(base_);
      fs::create_directories(base_);
      commit("v1");
      stage("v2");
      // Zero turns faults off, so the swap that revert and commit build on goes through
      // undisturbed.
      faulty_.fail_at = 0;
      if (op != "swap") {
        ASSERT_TRUE(layout_.Swap().second);
      }
      // Counting restarts here so that `at` numbers the operation's own steps and not those of the
      // setup.
      faulty_.seen = 0;
      faulty_.fail_at = at;
      base::Status s = op == "swap"     ? layout_.Swap().second
                       : op == "revert" ? layout_.Revert().second
                                        : layout_.Commit();
      // If an operation had four steps, at = 5 would leave seen at 4: no fault was met, so it must
      // have succeeded. With at = 4 the fault is hit and the operation must report it.
      bool faulted = faulty_.seen >= at;
      faulty_.fail_at = 0;
      if (!faulted) {
        ASSERT_TRUE(s);
        break;
      }
      ASSERT_FALSE(s);
      if (layout_.Interrupted()) {
        ASSERT_TRUE(layout_.Revert().second);
        EXPECT_EQ(release(), "v1");
      } else {
        ASSERT_TRUE(layout_.Commit());
        // Both v1 and v2 are acceptable, depending on the operation and how far it got; only a
        // mixture of the two is wrong.
        EXPECT_NE(release(), "mixed");
      }
      EXPECT_FALSE(layout_.Interrupted());
    }
  }
}

TEST_F(LayoutTest, TreeStagingChecksTheTree) {
  fs::create_directories(dir_.Path("elsewhere/qemu-v2"));
  fs::create_directories(base_ + "/guest-v2");
  fs::create_directories(base_ + "/qemu-v2");
  struct Case {
    std::string tree;
    std::string error;
  };
  // Each case breaks one condition: a good name under another parent, the right parent with
  // another name, and a fitting path that does not exist.
  std::vector<Case> cases = {
      {dir_.Path("elsewhere/qemu-v2"), "selfupdate: tree " + dir_.Path("elsewhere/qemu-v2") +
                                           " is not a qemu-* directory under " + base_},
      {base_ + "/guest-v2",
       "selfupdate: tree " + base_ + "/guest-v2 is not a qemu-* directory under " + base_},
      {base_ + "/qemu-v3", "selfupdate: tree " + base_ + "/qemu-v3 is not a directory (stat " +
                               base_ + "/qemu-v3: no such file or directory)"},
  };
  for (const Case& c : cases) {
    base::Status s = layout_.StageNextQEMU(c.tree);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
  }
  // symlink_status looks at the link itself. Plain exists would follow it and call a dangling link
  // absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(layout_.NextQEMUPath())));
  ASSERT_TRUE(layout_.StageNextQEMU(base_ + "/qemu-v2/"));
  // The link holds the bare name, with the trailing slash gone, so it resolves relative to the
  // folder it lies in.
  EXPECT_EQ(fs::read_symlink(layout_.NextQEMUPath()), "qemu-v2");
  EXPECT_EQ(layout_.NextQEMUTree(), base_ + "/qemu-v2");
  // A committed link may also be absolute and lead outside Base; it is then taken as it stands,
  // only cleaned of the double slash.
  fs::create_symlink(dir_.Path("elsewhere//qemu-v2"), layout_.QEMUPath());
  EXPECT_EQ(layout_.CommittedQEMUTree(), dir_.Path("elsewhere/qemu-v2"));
  ASSERT_TRUE(layout_.DiscardNextBundle());
  EXPECT_FALSE(fs::exists(fs::symlink_status(layout_.NextQEMUPath())));
}

TEST_F(LayoutTest, PruneKeepsLinkedAndGoodTreesAndNeverLeavesAPartialTree) {
  for (std::string r : {"v1", "v2", "v3", "v4"}) {
    fs::create_directories(layout_.GuestTree(r) + "/sub");
    write(layout_.GuestTree(r) + "/sub/a", "a");
    write(layout_.GuestTree(r) + "/b", "b");
  }
  fs::create_symlink("guest-v1", layout_.GuestPath());
  fs::create_symlink("guest-v2", layout_.NextGuestPath());
  ASSERT_TRUE(layout_.MarkGuestGood("v3"));
  EXPECT_EQ(layout_.GoodGuestRelease(), "v3");
  write(base_ + "/guest-file", "f");
  // Only the layout's own links protect a tree. This foreign link to guest-v4 does not, which
  // leaves v4 as the one tree to prune: v1 is committed, v2 staged and v3 marked good.
  fs::create_symlink("guest-v4", base_ + "/guest-link");
  faulty_.fail_remove_all = true;
  auto [removed, err] = layout_.PruneGuestTrees();
  EXPECT_FALSE(err);
  // The tree is reported although its removal failed, since its name is already gone.
  EXPECT_EQ(removed, Names{"guest-v4"});
  // The half-removed tree is no longer under its name, so no update reuses it.
  EXPECT_FALSE(fs::exists(layout_.GuestTree("v4")));
  faulty_.fail_remove_all = false;
  // The second run clears the remains without naming them: `again` is empty and the listing below
  // shows no leftover.
  auto [again, err2] = layout_.PruneGuestTrees();
  EXPECT_TRUE(err2);
  EXPECT_TRUE(again.empty());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(base_)) left.push_back(e.path().filename());
  // directory_iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"guest", "guest-file", "guest-link", "guest-v1",
                                            "guest-v2", "guest-v3", "guest.good", "guest.next"}));
  EXPECT_EQ(layout_.CommittedGuestRelease(), "v1");
  // A release without a tree cannot be marked good.
  base::Status bad = layout_.MarkGuestGood("v9");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("selfupdate: tree " + base_ + "/guest-v9 is not"));
}

}  // namespace
}  // namespace pelmor::selfupdate
