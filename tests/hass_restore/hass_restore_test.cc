// The recorder restore's steps on a real btrfs volume with simple quotas: the staged snapshot, the
// undo point in the ring, the atomic exchange of the two subvolumes, and what every failure
// leaves. systemd's units and the check container are told by the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "agent/guestagent/apps/clean_stop.h"
#include "agent/guestagent/ring/hass_db_restore.h"
#include "agent/hass/recorder_check.h"
#include "agent/quadlet/quadlet.h"
#include "testing/fake_clock.h"
#include "testing/guestagent/told_units.h"
#include "testing/temp_dir.h"
#include "tests/ring_volume/ring_fixture.h"

namespace pelmor::guestagent::internal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// Drives hassDBRestore from a live area with a damaged database and a ring member with a clean
// one, and checks what is left on the volume and which unit calls were made. SetUp builds that
// state by writing the clean database, taking the member and then overwriting the live file, an
// order the tests depend on. One test follows a successful restore in detail. The parameterised
// one changes a single condition per case and compares the error, the live database, the undo
// point and the calls. The fake clock fixes the undo point's name, so the tests can work out its
// path beforehand.
constexpr base::Time kTaken{std::chrono::sys_days{std::chrono::December / 1 / 2026}};
// The fake clock stands at this time, a day after the member was taken, so the undo point and the
// member have different times.
constexpr base::Time kRestoredAt{std::chrono::sys_days{std::chrono::December / 2 / 2026}};
constexpr char kApp[] = "home-assistant";
// Has the form of a pinned reference, with 64 hex digits as in a SHA-256 digest. The check's
// output is canned in SetUp, so the digest need not belong to a real image.
const std::string kImage = "ha@sha256:" + std::string(64, 'a');

// Gives pelmor-home-assistant-core.service, the name that kStop and kStart spell out in full.
std::string Unit() { return quadlet::ContainerService(kApp, "core"); }
std::string LiveDB() {
  return std::string(kHassDataArea) + "/config/" + ::pelmor::hass::kRecorderDB;
}

class HassRestoreTest : public RingVolume {
 public:
  // Leaves the live database damaged and member_ clean, with the same settings in both, so a test
  // can tell from the file's content which copy is live.
  void SetUp() override {
    RingVolume::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function only. Without this
    // check the lines below would write to a volume that may not be there.
    if (IsSkipped() || HasFailure()) return;
    env_.run_dir = run_dir_.path();
    // The schema both copies report, read by the check script in Home Assistant's image.
    units_.podman_output = "{\"check\": \"ok\", \"detail\": \"ok\", \"schema\": 43}\n";
    env_.clock = &clock_;
    env_.log = base::Logf([this](std::string_view line) { log_.emplace_back(line); });
    fs::create_directories(std::string(kDataVolume) + "/.apps");
    std::ofstream(ManifestPath(kApp))
        << R"({"name":"home-assistant","version":"1","containers":[{"name":"core","image":")"
        << kImage
        << R"(","primary":true,"port":8123,"healthPath":"/",)"
           R"("mounts":[{"tier":"data","dir":"config","path":"/config"}]}]})";
    // An ofstream creates no folders, so the area has to exist before the database is written into
    // it.
    MakeArea("data", kApp, "settings");
    std::ofstream(LiveDB()) << "clean database";
    member_ = TakeMember(kApp, "clock", kTaken);
    // The sidecar beside the member records its database as clean; it is written after the
    // snapshot because it lies outside it, at the member's path plus a suffix.
    std::ofstream(member_ + ".app.json") << R"({"hass-db":{"state":"clean"}})";
    // Must come after TakeMember, or the member would hold the damaged content too.
    std::ofstream(LiveDB()) << "damaged database";
  }

  base::Status Restore() {
    return hassDBRestore(ctx_, units_, env_, MakeRunChecked(ctx_, units_), member_);
  }

  // Works out the path instead of searching the ring. It matches only while the clock given to
  // env_ still reads kRestoredAt.
  std::string UndoPoint() const {
    return manifest::SnapshotMember(kApp, manifest::kTriggerHassDBRestoreBefore, kRestoredAt);
  }

  // Public like the rest of the fixture, because the lambdas in the case table are no members of
  // it and change units_ and member_ from outside.
  testing::ToldUnits units_;
  testing::FakeClock clock_{kRestoredAt};
  testing::TempDir run_dir_;
  RingEnv env_;
  std::vector<std::string> log_;
  std::string member_;
};

TEST_F(HassRestoreTest, SwapsInTheCleanDatabaseBehindAnUndoPoint) {
  units_.active = {Unit()};
  // The marker of a clean stop: together with a stop made by the restore it gives the undo point
  // the consistency quiesced. The cases below show crash when either is absent.
  std::ofstream(cleanStopPath(kApp)) << "";
  // A write-ahead log belongs to the database it was written for. Left beside the restored file,
  // SQLite could take it for that file's log, so it has to go with the old area.
  std::ofstream(LiveDB() + "-wal") << "damaged log";

  ASSERT_TRUE(Restore()) << Restore().error().message();
  EXPECT_EQ(Read(LiveDB()), "clean database");
  EXPECT_FALSE(fs::exists(LiveDB() + "-wal"));
  EXPECT_EQ(Content(kHassDataArea), "settings");  // the rest of the area came along
  EXPECT_TRUE(IsSubvolume(kHassDataArea));
  EXPECT_TRUE(Writable(kHassDataArea));
  EXPECT_FALSE(fs::exists(kHassStagedArea));
  // The list is exact and ordered: one stop, one start, and no other unit call in between.
  EXPECT_THAT(units_.UnitCallTexts(), ElementsAre("stop " + Unit(), "start " + Unit()));

  // The undo point holds the area as it was, read-only, with its sidecar in the ring.
  const std::string undo = UndoPoint();
  EXPECT_EQ(Read(undo + "/config/" + ::pelmor::hass::kRecorderDB), "damaged database");
  EXPECT_EQ(Read(undo + "/config/" + ::pelmor::hass::kRecorderDB + "-wal"), "damaged log");
  // The area was writable while it was live, so the undo point has to be read-only by the time it
  // stands in the ring.
  EXPECT_FALSE(Writable(undo));
  auto meta = base::DecodeJson<manifest::SnapshotMeta>(Read(undo + ".json"));
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->trigger, manifest::kTriggerHassDBRestoreBefore);
  EXPECT_EQ(meta->consistency, "quiesced");
  EXPECT_EQ(meta->taken_at, kRestoredAt);
  ASSERT_TRUE(meta->event);
  ASSERT_EQ(meta->event->reasons.size(), 1u);
  EXPECT_EQ(meta->event->reasons[0].kind, "hass-db-restore");
  EXPECT_EQ(meta->event->reasons[0].what, "Restored corrupted database");
  // The undo point has to be in the same quota groups as the live area, so that its space is
  // counted in the same places.
  EXPECT_EQ(GroupsOf(undo), GroupsOf(kHassDataArea));
  EXPECT_THAT(log_, ::testing::Contains("hass-db: restored the recorder database from " +
                                        LastElement(member_)));
}

// What each failure, or state met on the way, leaves behind.
struct Case {
  std::string name;
  std::function<void(HassRestoreTest&)> arrange;
  // Only the beginning is compared, so a case can stop where the text of a tool such as cp starts.
  std::string error;        // how the restore's error begins, or empty for success
  std::string consistency;  // the undo point's, or empty when none may be left
  std::vector<std::string> unit_calls;
};

// gtest finds this overload through the type's namespace and prints the case's name in place of
// the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class HassRestoreStepsTest : public HassRestoreTest, public ::testing::WithParamInterface<Case> {};

// Each case starts from a running unit with its clean-stop marker in place, and arrange then
// changes one thing. It has to run after both are set, or its change would be overwritten.
TEST_P(HassRestoreStepsTest, LeavesWhatItSays) {
  const Case& c = GetParam();
  units_.active = {Unit()};
  std::ofstream(cleanStopPath(kApp)) << "";
  c.arrange(*this);

  base::Status restored = Restore();
  if (c.error.empty()) {
    EXPECT_TRUE(restored) << restored.error().message();
  } else {
    ASSERT_FALSE(restored);
    EXPECT_THAT(restored.error().message(), ::testing::StartsWith(c.error));
  }
  // There is no state in between: success leaves the member's database live, and any failure
  // leaves the damaged one as it was.
  EXPECT_EQ(Read(LiveDB()), c.error.empty() ? "clean database" : "damaged database");
  EXPECT_EQ(units_.UnitCallTexts(), c.unit_calls);
  // Asks for a subvolume and not for mere existence, because PlainFolderInTheWay leaves its
  // ordinary folder at this path.
  EXPECT_FALSE(IsSubvolume(kHassStagedArea));
  if (c.consistency.empty()) {
    EXPECT_FALSE(fs::exists(UndoPoint()));
    EXPECT_FALSE(fs::exists(UndoPoint() + ".json"));
  } else {
    auto meta = base::DecodeJson<manifest::SnapshotMeta>(Read(UndoPoint() + ".json"));
    ASSERT_TRUE(meta) << meta.error().message();
    EXPECT_EQ(meta->consistency, c.consistency);
  }
}

const std::string kStop = "stop pelmor-home-assistant-core.service";
const std::string kStart = "start pelmor-home-assistant-core.service";

// AlreadyStopped expects no unit calls, so an app that was not running is not started, and it
// expects crash although the marker exists. The failing cases all expect the start after the stop,
// even when the stop itself failed, so the app is not left down. FailedSwapRemovesItsUndoPoint
// expects no undo point, since nothing was replaced that it could bring back.
INSTANTIATE_TEST_SUITE_P(
    Steps, HassRestoreStepsTest,
    ::testing::Values(
        Case{
            "AlreadyStopped", [](HassRestoreTest& t) { t.units_.active.clear(); }, "", "crash", {}},
        Case{"StoppedWithoutTheMarker",
             [](HassRestoreTest&) { fs::remove(cleanStopPath(kApp)); },
             "",
             "crash",
             {kStop, kStart}},
        Case{"LeftoverStagedCopyDeleted",
             [](HassRestoreTest& t) {
               // A real subvolume at the staging path counts as a leftover and is deleted, while
               // the plain folder of the next case is refused.
               ASSERT_TRUE(t.run_("btrfs", {"subvolume", "create", kHassStagedArea}));
               std::ofstream(std::string(kHassStagedArea) + "/half") << "of an old run";
             },
             "",
             "quiesced",
             {kStop, kStart}},
        Case{"PlainFolderInTheWay",
             [](HassRestoreTest&) { fs::create_directories(kHassStagedArea); },
             "stage a copy of the data (nothing was changed): "
             "/var/lib/pelmor/data/home-assistant.dbrestore is in the way and is not a subvolume",
             "",
             {kStop, kStart}},
        Case{"NoDatabaseInTheMember",
             [](HassRestoreTest& t) {
               // Ring members are read-only snapshots, so the property has to be cleared before
               // the file can be removed. The restore then finds a member without a database and
               // fails at the copy, after staging but before the swap.
               ASSERT_TRUE(t.run_("btrfs", {"property", "set", "-ts", t.member_, "ro", "false"}));
               fs::remove(t.member_ + "/config/" + ::pelmor::hass::kRecorderDB);
             },
             "put the database into the staged copy (nothing was changed): cp -a ",
             "",
             {kStop, kStart}},
        Case{"FailedSwapRemovesItsUndoPoint",
             [](HassRestoreTest& t) { t.units_.fail_exchange = true; },
             "swap the staged copy in (nothing was changed): exchange "
             "/var/lib/pelmor/data/home-assistant.dbrestore /var/lib/pelmor/data/home-assistant: "
             "invalid cross-device link",
             "",
             {kStop, kStart}},
        Case{"FailedStopStartsAgain",
             [](HassRestoreTest& t) { t.units_.failing_stop = Unit(); },
             "stop pelmor-home-assistant-core.service (nothing was changed): systemctl stop "
             "pelmor-home-assistant-core.service: exit status 1: Job failed.",
             "",
             {kStop, kStart}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace pelmor::guestagent::internal
