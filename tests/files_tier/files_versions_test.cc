// Versions, shedding and limits, and whole ticks, on a real volume with simple quotas.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "agent/guestagent/apps/area_group.h"
#include "agent/guestagent/files/files_room.h"
#include "agent/guestagent/files/files_tick.h"
#include "agent/guestagent/files/kept_copies.h"
#include "agent/guestagent/files/version_pass.h"
#include "base/rfc3339.h"
#include "tests/files_tier/files_fixture.h"

namespace pelmor::guestagent::internal {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives the version pass, the room step and the full tick directly, each with an explicit time,
// and compares what they report with the subvolumes, sidecars and quota groups left on disk. Every
// age is an offset from this one instant, so the age rules give the same answer on each run.
// Versions come either from a pass or from TakeVersion, which plants one at a chosen age.
// FailingOs makes chosen commands or writes fail and records the commands it was given, so a test
// can check both the error and what was still carried out.
const base::Time kNow = *base::ParseRFC3339("2026-12-16T23:00:00Z");

class VersionsTest : public FilesVolume {
 public:
  // Apps and versions are listed anew on each call, so a second pass sees what the first one took
  // or deleted. The listing goes through the same executor as the work.
  VersionPassResult Pass(Executor& executor, base::Time now) {
    return versionPass(ctx_, executor, MakeRunChecked(ctx_, executor), now,
                       filesApps(ctx_, executor), fileVersions(ctx_, executor));
  }
  // Builds the expected path with the same SnapshotMember naming the agent uses, for the "clock"
  // trigger only. It is static and public so that RoomTest can call it too.
  static std::string PathAt(std::string_view app, base::Time at) {
    return std::string(kFilesVersionsDir) + "/" +
           LastElement(manifest::SnapshotMember(app, "clock", at));
  }
};

TEST_F(VersionsTest, AFirstVersionThenNoneWithinTheHour) {
  MakeArea("files", "notes", "draft");
  VersionPassResult first = Pass(os_, kNow);
  EXPECT_THAT(first.errors, IsEmpty());
  ASSERT_THAT(first.taken, ElementsAre(PathAt("notes", kNow)));
  const std::string version = first.taken[0];
  EXPECT_EQ(Content(version), "draft");
  EXPECT_FALSE(Writable(version));
  // ElementsAre with one entry also proves the version is in no other group than its app's.
  EXPECT_THAT(GroupsOf(version), ElementsAre(appQgroup(kFilesTierGroup, "notes")));
  auto meta = base::DecodeJson<manifest::SnapshotMeta>(Read(version + ".json"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->trigger, "clock");
  EXPECT_EQ(meta->consistency, "crash");
  EXPECT_EQ(meta->taken_at, kNow);

  // The hour is counted from the first version and its end is inclusive: 59 minutes gives nothing,
  // exactly 60 gives the next version.
  EXPECT_THAT(Pass(os_, kNow + 59min).taken, IsEmpty());
  EXPECT_THAT(Pass(os_, kNow + 60min).taken, ElementsAre(PathAt("notes", kNow + 60min)));
}

TEST_F(VersionsTest, AFailedMkdirEndsThePass) {
  MakeArea("files", "notes", "a");
  MakeArea("files", "photos", "b");
  FailingOs failing;
  // Two apps are due but one error is expected: no version can be stored without the directory, so
  // the pass stops instead of failing once per app.
  failing.failures.push_back({{"mkdir"}});
  VersionPassResult pass = Pass(failing, kNow);
  EXPECT_THAT(pass.taken, IsEmpty());
  EXPECT_THAT(
      pass.errors,
      ElementsAre("make the versions' directory: mkdir -p /var/lib/pelmor/files/.snapshots: "
                  "exit status 1: planted failure"));
}

TEST_F(VersionsTest, AFailedSidecarWriteTakesItsVersionAway) {
  MakeArea("files", "notes", "a");
  MakeArea("files", "photos", "b");
  FailingOs failing;
  // The suffix holds only the notes sidecar's name, so the photos sidecar is still written and
  // shows that one app's failure does not stop the next.
  failing.failing_write_suffix = LastElement(PathAt("notes", kNow)) + ".json";
  VersionPassResult pass = Pass(failing, kNow);
  ASSERT_THAT(pass.errors, ElementsAre(::testing::StartsWith(
                               "take notes's version: write snapshot sidecar (the member was "
                               "removed): ")));
  EXPECT_THAT(pass.taken, ElementsAre(PathAt("photos", kNow)));
  // The snapshot exists before its sidecar is written, so a failed write has to delete it again,
  // or a version without metadata would remain.
  EXPECT_FALSE(IsSubvolume(PathAt("notes", kNow)));
}

TEST_F(VersionsTest, AFailedPruneIsTriedAgain) {
  MakeArea("files", "notes", "a");
  // Two versions of one UTC day, two days old: the older goes by the age rule.
  const std::string newer = TakeVersion("notes", kNow - 48h);
  // kNow is 23:00 UTC, so the two fall at 23:00 and 21:00 on 14 December; ages that straddle
  // midnight would not form a pair.
  const std::string older = TakeVersion("notes", kNow - 50h);
  FailingOs failing;
  failing.failures.push_back({{"btrfs", "subvolume", "delete"}, 1});
  VersionPassResult failed = Pass(failing, kNow);
  EXPECT_THAT(failed.errors, ElementsAre("prune " + older + ": btrfs subvolume delete " + older +
                                         ": exit status 1: planted failure"));
  EXPECT_TRUE(IsSubvolume(older));
  // Nothing is carried over from the failed pass: the older version is still on the volume, so the
  // new listing finds it and the same rule picks it again.
  VersionPassResult retried = Pass(os_, kNow + 1h);
  EXPECT_THAT(retried.pruned, ElementsAre(older));
  EXPECT_FALSE(IsSubvolume(older));
  EXPECT_EQ(Read(older + ".json"), "(none)");
  EXPECT_TRUE(IsSubvolume(newer));
}

class RoomTest : public FilesVolume {
 public:
  void SetUp() override {
    FilesVolume::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the volume is used.
    if (IsSkipped() || HasFailure()) return;
    // A 256 MiB volume leaves the tier no cap at all: every tick wants to shed.
    std::filesystem::create_directories(kAppsDir);
    MakeArea("files", "notes", "n");
    MakeArea("files", "gone", "g");
    // The two "uninstall" copies differ in the backed-up mark as well as in age; the unmarked one
    // is a day older, so age alone would pick it first.
    backed_ = TakeVersion("gone", kNow - 20 * 24h, true, "uninstall");
    unmarked_ = TakeVersion("gone", kNow - 21 * 24h, false, "uninstall");
    old_ = TakeVersion("notes", kNow - 10 * 24h);
    recent_ = TakeVersion("notes", kNow - 3 * 24h);
    young_ = TakeVersion("notes", kNow - 12h);
  }

  RoomResult Room(Executor& executor) {
    return roomStep(ctx_, executor, MakeRunChecked(ctx_, executor), kNow,
                    fileVersions(ctx_, executor), keptCopies(ctx_, executor));
  }

  std::string backed_, unmarked_, old_, recent_, young_;
};

TEST_F(RoomTest, ShedsBackedUpCopiesThenOldVersionsAndSetsTheLimits) {
  RoomResult room = Room(os_);
  EXPECT_THAT(room.errors, IsEmpty());
  // The order matters: the backed-up copy goes first, then versions from oldest to newest, 10 days
  // before 3 days. The 12-hour version and the copy without a backup stay even though space is
  // still short.
  EXPECT_THAT(room.shed, ElementsAre(backed_, old_, recent_));
  EXPECT_TRUE(room.is_short);
  EXPECT_TRUE(IsSubvolume(unmarked_));
  EXPECT_TRUE(IsSubvolume(young_));
  for (const std::string& gone : room.shed) EXPECT_FALSE(IsSubvolume(gone)) << gone;
  EXPECT_GT(room.figures.volume, 0);
  EXPECT_EQ(room.figures.files_cap, 0);
  // The target is larger than the whole volume (256 MiB is 268,435,456 bytes), so the step sheds
  // all it may and still reports itself short.
  EXPECT_EQ(room.figures.target, 1'000'000'000);
  QgroupTree tree = Tree();
  EXPECT_EQ(tree.groups[parentQgroup(kFilesTierGroup)].limit, 0);
  const std::string notes = appQgroup(kFilesTierGroup, "notes");
  // The expected limit is recomputed from the step's own figures and the group's usage, so this
  // checks that the right inputs reach appLimit, not the formula itself.
  EXPECT_EQ(tree.groups[notes].limit,
            appLimit(room.figures.files_free, 300'000'000, tree.groups[notes].referenced));
  // Limits only change when they differ: a second step writes none.
  FailingOs watching;
  EXPECT_THAT(Room(watching).shed, IsEmpty());
  for (const auto& command : watching.commands) {
    // The size test comes first so that commands of one or two words are not indexed past their
    // end.
    EXPECT_FALSE(command.size() > 2 && command[1] == "qgroup" && command[2] == "limit")
        << base::Join(command, " ");
  }
}

TEST_F(RoomTest, AFailedReReadKeepsTheLastTreeForTheLimits) {
  FailingOs failing;
  // The first "qgroup show" succeeds and the next one fails, which puts the failure on the re-read
  // that follows a deletion.
  failing.failures.push_back({.prefix = {"btrfs", "qgroup", "show"}, .after = 1});
  RoomResult room = Room(failing);
  // Shedding stops after one deletion, because without a fresh tree the step cannot tell how much
  // room that deletion gave back.
  EXPECT_THAT(room.shed, ElementsAre(backed_));
  EXPECT_THAT(room.errors, ElementsAre("re-read the quota tree: btrfs qgroup show: exit status 1: "
                                       "planted failure"));
  EXPECT_THAT(failing.commands,
              ::testing::Contains(ElementsAre("btrfs", "qgroup", "limit", "0",
                                              parentQgroup(kFilesTierGroup), "/var/lib/pelmor")));
}

TEST_F(RoomTest, ATickOnTheVolume) {
  // The new versions are taken at kNow, so they are too young to be shed by the same tick, and the
  // shed list equals that of the room step alone.
  FilesTickReport report = filesTick(ctx_, os_, kNow);
  // "gone"'s copies are 20 and 21 days old: kept; both files areas are due.
  EXPECT_THAT(report.taken,
              ElementsAre(VersionsTest::PathAt("gone", kNow), VersionsTest::PathAt("notes", kNow)));
  EXPECT_THAT(report.expired, IsEmpty());
  EXPECT_THAT(report.shed, ElementsAre(backed_, old_, recent_));
  EXPECT_TRUE(report.fell_short);
  EXPECT_THAT(report.errors, IsEmpty());
  EXPECT_GT(report.volume, 0);
  EXPECT_GT(report.files_used, 0);
  // Ten days on, the unmarked copy is past thirty days and expires.
  FilesTickReport later = filesTick(ctx_, os_, kNow + 10 * 24h);
  // The unmarked copy is now 21 + 10 = 31 days old. The backed-up one would be 30, but the first
  // tick already shed it, so it cannot appear here.
  EXPECT_THAT(later.expired, ElementsAre(unmarked_));
  EXPECT_FALSE(IsSubvolume(unmarked_));
}

}  // namespace
}  // namespace pelmor::guestagent::internal
