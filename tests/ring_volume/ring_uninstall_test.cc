// Uninstall with a kept copy and reinstate on a real volume, and the usage walks over it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "agent/guestagent/app_uninstall.h"
#include "agent/guestagent/app_usage.h"
#include "agent/guestagent/apps/app_records.h"
#include "agent/guestagent/files/file_versions.h"
#include "agent/guestagent/files/kept_copies.h"
#include "testing/guestagent/crashing_executor.h"
#include "testing/temp_dir.h"
#include "tests/ring_volume/ring_fixture.h"

namespace pelmor::guestagent::internal {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// Takes apps through uninstall, reinstate and usage on a real volume, with only the container
// units' state and the converge step faked. Install writes the areas and the accepted record that
// uninstall later reads. Uninstall is passed this fixed time, so each test can work out the kept
// copy's name in advance, look for it in the ring and hand it to reinstate. The versions folder
// holds the files half of a copy under the same last name as the data half in the ring.
constexpr base::Time kAt{std::chrono::sys_days{std::chrono::December / 2 / 2026}};
constexpr char kImage[] =
    "ghcr.io/x/notes@sha256:0000000000000000000000000000000000000000000000000000000000000000";

// Builds a manifest with one mount per letter of `tiers`: 'd' is data, 'f' is files and anything
// else is cache. "df" gives a data mount and a files mount with one comma between them. The text
// depends only on the arguments, so a test can call it again to compare with what a sidecar kept.
std::string ManifestText(std::string_view app, std::string_view tiers) {
  std::string mounts;
  for (char tier : tiers) {
    const char* name = tier == 'd' ? "data" : tier == 'f' ? "files" : "cache";
    if (!mounts.empty()) mounts += ",";
    mounts += fmt::format(R"({{"tier":"{}","dir":"{}","path":"/{}"}})", name, name, name);
  }
  return fmt::format(R"({{"name":"{}","version":"1","containers":[{{"name":"web","image":"{}",)"
                     R"("mounts":[{}],"primary":true,"port":8080,"healthPath":"/"}}]}})",
                     app, kImage, mounts);
}

// The operating system's executor, with the container units' state told by the test.
class UnitsSay : public OsExecutor {
 public:
  std::string state = "inactive\n";
  base::RunResult Run(const base::Context& ctx, const std::string& program,
                      const std::vector<std::string>& args) override {
    // Everything but systemctl still runs for real, so the btrfs commands act on the volume.
    if (program != "systemctl") return OsExecutor::Run(ctx, program, args);
    base::RunResult answer;
    answer.output = state;
    return answer;
  }
};

class UninstallTest : public RingVolume {
 public:
  // The files view's lock and root stay in the test's own run folder.
  UninstallTest() { env_.run_dir = run_dir_.path(); }

  // The data area is made whatever `tiers` says, even for "c", whose manifest mounts only the
  // cache. The refusal test relies on that when it checks that the data area is still there.
  void Install(std::string_view app, std::string_view tiers) {
    MakeArea("data", app, "data of " + std::string(app));
    if (tiers.find('f') != std::string_view::npos) MakeArea("files", app, "files");
    if (tiers.find('c') != std::string_view::npos) MakeArea("cache", app, "cache");
    fs::create_directories(kAppsDir);
    std::ofstream(appRecord(app, kAcceptedSuffix)) << ManifestText(app, tiers);
  }

  base::Status Uninstall(Executor& executor, std::string_view app, bool keep) {
    // The checked runner is built on the same executor, so direct calls and checked commands both
    // pass through the one the test chose.
    return uninstallApp(ctx_, executor, env_, MakeRunChecked(ctx_, executor), converge_, app, keep,
                        kAt);
  }

  // A folder that cannot be listed reads as empty here, the same as one without entries; Versions
  // does likewise.
  std::vector<std::string> Ring() {
    auto names = os_.ListDir(kRingDir);
    return names ? *names : std::vector<std::string>{};
  }
  std::vector<std::string> Versions() {
    auto names = os_.ListDir(kFilesVersionsDir);
    return names ? *names : std::vector<std::string>{};
  }

  testing::TempDir run_dir_;
  RingEnv env_;
  int converges_ = 0;
  // Stands in for the real converge and succeeds each time; the count tells a test whether
  // uninstall asked for one.
  ConvergeAllFunc converge_ = [this](const base::Context&, Executor&) -> base::Status {
    ++converges_;
    return {};
  };
  UnitsSay units_;
};

TEST_F(UninstallTest, AKeepingUninstallLeavesExactlyItsKeptCopy) {
  Install("notes", "df");
  // Two older members, an ordinary start and an earlier kept copy, which both have to be gone for
  // the exact listing below to match.
  const std::string old_start = TakeMember("notes", "start", kAt - 48h);
  const std::string old_kept = TakeMember("notes", "uninstall", kAt - 24h);
  ASSERT_TRUE(Uninstall(units_, "notes", true));
  EXPECT_EQ(converges_, 1);
  const std::string kept = manifest::SnapshotMember("notes", "uninstall", kAt);
  // ElementsAre is exact and ordered: the copy, then its sidecar, and nothing else left of the
  // app.
  EXPECT_THAT(Ring(), ElementsAre(LastElement(kept), LastElement(kept) + ".json"));
  EXPECT_THAT(Versions(), ElementsAre(LastElement(kept), LastElement(kept) + ".json"));
  for (std::string_view tier : {"data", "files", "cache", "unversioned"}) {
    EXPECT_FALSE(fs::exists(Area(tier, "notes"))) << tier;
  }
  EXPECT_FALSE(fs::exists(appRecord("notes", kAcceptedSuffix)));
  EXPECT_EQ(Content(kept), "data of notes");
  EXPECT_EQ(Content(filesKept(kept)), "files");
  auto meta = base::DecodeJson<manifest::SnapshotMeta>(Read(kept + ".json"));
  ASSERT_TRUE(meta);
  // Follows from the units answering "inactive"; the next test gets "crash" from "active".
  EXPECT_EQ(meta->consistency, "quiesced");
  ASSERT_TRUE(meta->event);
  EXPECT_EQ(meta->event->reasons[0].kind, "app-uninstall");
  EXPECT_EQ(meta->event->reasons[0].what, "Uninstalled");
  EXPECT_EQ(meta->manifest, ManifestText("notes", "df"));
  // The storage side sees both halves of the copy, the old one gone.
  std::vector<KeptCopy> copies = keptCopies(ctx_, os_);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].at, kAt);
  (void)old_start;
  (void)old_kept;
}

TEST_F(UninstallTest, AFailedStopMakesTheCopyCrashConsistent) {
  Install("notes", "d");
  // The units still answer "active" when asked, so the copy cannot count as quiesced. The
  // uninstall goes through all the same, and only the sidecar records the difference.
  units_.state = "active\n";
  ASSERT_TRUE(Uninstall(units_, "notes", true));
  auto meta = base::DecodeJson<manifest::SnapshotMeta>(
      Read(manifest::SnapshotMember("notes", "uninstall", kAt) + ".json"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->consistency, "crash");
  // The app has no files tier, so its copy has no files half.
  EXPECT_THAT(Versions(), IsEmpty());
}

TEST_F(UninstallTest, TheRefusalsAndTheCasesWithoutACopy) {
  Install("notes", "c");
  // A staged record beside the accepted one marks an install under way; uninstall refuses before
  // it removes anything, and works once the record is gone.
  std::ofstream(appRecord("notes", kStagedSuffix)) << "{}";
  EXPECT_EQ(Uninstall(units_, "notes", true).error().message(),
            "an install of notes has not finished; try again once it has");
  EXPECT_TRUE(fs::exists(Area("data", "notes")));
  fs::remove(appRecord("notes", kStagedSuffix));

  // Only the cache tier: no copy even with keep, and the members go too.
  const std::string member = TakeMember("notes", "clock", kAt - 1h);
  ASSERT_TRUE(Uninstall(units_, "notes", true));
  EXPECT_THAT(Ring(), IsEmpty());
  EXPECT_FALSE(fs::exists(Area("cache", "notes")));
  // The accepted record went with the uninstall above, so a keeping uninstall has no installed app
  // to work on. The same call without keep is allowed, as the next case shows.
  EXPECT_EQ(Uninstall(units_, "notes", true).error().message(), "notes is not installed");

  // Without keep, whatever is left of an app no longer installed goes.
  MakeArea("data", "gone", "x");
  // An earlier kept copy is not spared when keep is false.
  TakeMember("gone", "uninstall", kAt - 24h);
  ASSERT_TRUE(Uninstall(units_, "gone", false));
  EXPECT_THAT(Ring(), IsEmpty());
  EXPECT_FALSE(fs::exists(Area("data", "gone")));
  // The one converge came from the cache-only uninstall; neither the two refusals nor the app
  // without a record added another.
  EXPECT_EQ(converges_, 1);  // only the installed app's units needed stopping
  (void)member;
}

TEST_F(UninstallTest, AKeptNameThatExistsFailsBeforeAnythingIsRemoved) {
  Install("notes", "d");
  // Taken at kAt with the uninstall trigger, so it already has the very name the uninstall is
  // about to use.
  TakeMember("notes", "uninstall", kAt);
  base::Status refused = Uninstall(units_, "notes", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "keep notes's data: snapshot " +
                                           manifest::SnapshotMember("notes", "uninstall", kAt) +
                                           " already exists -- refusing to replace a ring member");
  // The record and the area are both intact, which holds only while the copy is made before the
  // first removal.
  EXPECT_TRUE(fs::exists(appRecord("notes", kAcceptedSuffix)));
  EXPECT_TRUE(fs::exists(Area("data", "notes")));
}

// Each turn gives the dying executor a later crash point and uses a fresh app (notes0, notes1 and
// so on), so one turn's leftovers cannot help the next. The loop ends with the first turn that
// does not crash, in which the rerun follows a finished reinstate and must succeed too.
TEST_F(UninstallTest, ReinstateKilledAtEachStepThenRerun) {
  int crash_at = 0;
  for (bool crashed = true; crashed; ++crash_at) {
    SCOPED_TRACE(crash_at);
    const std::string app = "notes" + std::to_string(crash_at);
    Install(app, "df");
    // Differs from both the "files" that Install wrote and the "new" of the reinstalled area, so
    // the content check shows which copy is live.
    std::ofstream(Area("files", app) + "/config/state") << "kept files";
    ASSERT_TRUE(Uninstall(units_, app, true));
    const std::string kept = manifest::SnapshotMember(app, "uninstall", kAt);
    // Reinstalled: a fresh, empty files area.
    MakeArea("files", app, "new");
    testing::CrashingExecutor dying(os_, crash_at);
    (void)reinstateApp(ctx_, dying, env_, MakeRunChecked(ctx_, dying), app, kept);
    crashed = dying.Crashed();
    // The rerun uses the plain executor and has to finish from whatever state the killed attempt
    // left.
    ASSERT_TRUE(reinstateApp(ctx_, os_, env_, run_, app, kept));
    EXPECT_EQ(Content(Area("files", app)), "kept files");
    EXPECT_TRUE(Writable(Area("files", app)));
    EXPECT_FALSE(fs::exists(Area("files", app) + ".restoring"));
    EXPECT_FALSE(fs::exists(Area("files", app) + ".replaced"));
    // Reinstating uses up the files half and its sidecar, also when the killed attempt had already
    // got that far.
    EXPECT_FALSE(fs::exists(filesKept(kept)));
    EXPECT_FALSE(fs::exists(filesKept(kept) + ".json"));
    EXPECT_TRUE(fs::exists(kept));  // the data half stays a member
    EXPECT_THAT(GroupsOf(Area("files", app)), ::testing::Contains(appQgroup(kFilesTierGroup, app)));
  }
  // The counter also moves on after the last, uncrashed turn, so more than 6 means at least 6
  // turns were really cut short.
  EXPECT_GT(crash_at, 6);
}

TEST_F(UninstallTest, ReinstateRefusesAnotherMemberAndIsANoOpWithoutAFilesCopy) {
  Install("notes", "d");
  ASSERT_TRUE(Uninstall(units_, "notes", true));
  const std::string kept = manifest::SnapshotMember("notes", "uninstall", kAt);
  // The first name has the right app but the wrong trigger, the second the right trigger but
  // another app; both must be refused.
  for (const std::string& other : {manifest::SnapshotMember("notes", "start", kAt),
                                   manifest::SnapshotMember("other", "uninstall", kAt)}) {
    EXPECT_EQ(reinstateApp(ctx_, os_, env_, run_, "notes", other).error().message(),
              fmt::format("app.reinstate: {} is not notes's kept copy", base::Quote(other)));
  }
  ASSERT_TRUE(reinstateApp(ctx_, os_, env_, run_, "notes", kept));
  EXPECT_FALSE(fs::exists(Area("files", "notes")));
}

TEST_F(UninstallTest, UsageAnswersMeasuringThenMeasured) {
  // Only a negative exit code counts as missing, so a compsize that merely rejects --help does not
  // skip the test.
  if (base::Run(ctx_, {"compsize", "--help"}).exit.code < 0) {
    PELMOR_SKIP_WITHOUT_PEER("compsize (btrfs-compsize) is not installed");
  }
  Install("notes", "dfc");
  // Random bytes do not compress, so 4 blocks of 65536 take at least 262144 bytes on disk even on
  // a compressing volume, and both lower bounds further down can hold.
  ASSERT_TRUE(run_("dd", {"if=/dev/urandom", "of=" + Area("data", "notes") + "/blob", "bs=65536",
                          "count=4", "conv=fsync"}));
  // btrfs allocates space only when data is written out, so the file has to reach the disk before
  // compsize can count its extents.
  ASSERT_TRUE(run_("sync", {"-f", Area("data", "notes")}));
  TakeMember("notes", "clock", kAt);
  // The cache area is empty: compsize says "No files." and exits 1.
  fs::remove_all(Area("cache", "notes") + "/config");
  UsageWalks walks(ctx_, os_, base::Logf());
  // The first answer does not wait for the walk: the member count is there at once, while the
  // sizes are still marked as not measured.
  auto first = appUsage(ctx_, os_, walks, "notes", kAt);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->measuring);
  ASSERT_TRUE(first->data);
  EXPECT_FALSE(first->data->measured);
  EXPECT_EQ(first->data->members, 1);
  // A walk that outlasts the minute fails the expectations below instead of hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (walks.Running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // One minute on, the finished figures are answered as they are and no new walk begins.
  auto second = appUsage(ctx_, os_, walks, "notes", kAt + 1min);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->measuring);
  ASSERT_TRUE(second->data && second->files && second->cache);
  EXPECT_TRUE(second->data->measured);
  EXPECT_GE(second->data->current, 4 * 65536);
  EXPECT_GE(second->data->uncompressed, 4 * 65536);
  // The failing exit of compsize on an area without files has to come out as a measured zero, not
  // as a missing figure.
  EXPECT_EQ(second->cache->current, 0);
  EXPECT_TRUE(second->cache->measured);
  EXPECT_EQ(second->cache->cap, -1);
  EXPECT_TRUE(second->files->measured);
  // Ten minutes after the walk's request the figures stand and a new walk starts.
  auto later = appUsage(ctx_, os_, walks, "notes", kAt + 10min);
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->measuring);
  EXPECT_TRUE(later->data->measured);
}

}  // namespace
}  // namespace pelmor::guestagent::internal
