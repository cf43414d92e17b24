// Install staging on a real volume: the states of the records folder, and a step killed between
// any two of its operations.
#include "agent/guestagent/apps/app_staging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "agent/guestagent/apps/app_records.h"
#include "base/log.h"
#include "testing/guestagent/call_verb.h"
#include "testing/guestagent/crashing_executor.h"
#include "tests/app_volume/on_volume.h"

namespace pelmor::guestagent::internal {
namespace {

using ::testing::ElementsAre;
namespace fs = std::filesystem;

// Both texts parse as JSON and differ only in the version, so a record read back tells which
// staging wrote it, and a cut-off text equals neither.
constexpr char kOld[] = R"({"name":"notes","version":"1"})";
constexpr char kNew[] = R"({"name":"notes","version":"2"})";
constexpr char kPoint[] = "/var/lib/pelmor/ring/notes/2026-12-26T22:00:00Z";

// The one cache subdir makes staging need two areas, data and cache. An empty rollback asks for no
// rollback record.
AppStageRequest Stage(std::string manifest, std::string rollback) {
  return AppStageRequest{"notes",
                         "/var/lib/pelmor/data/notes",
                         {"cache/tmp"},
                         std::move(manifest),
                         std::move(rollback)};
}

class StagingTest : public OnVolume {
 public:
  // The record files of the app, by ending, with their texts; markers and hidden names aside.
  std::map<std::string, std::string> Records() {
    std::map<std::string, std::string> records;
    auto names = os_.ListDir(kAppsDir);
    // A folder that cannot be listed counts as no records, so a step killed before the folder
    // exists still gives a state that can be checked.
    if (!names) return records;
    for (const std::string& name : *names) {
      if (name.ends_with(".clean")) continue;
      EXPECT_TRUE(name.starts_with("notes.")) << name;
      // Drops the six characters of "notes.", so notes.json.next is filed under json.next.
      records[name.substr(6)] = Read(std::string(kAppsDir) + "/" + name);
    }
    return records;
  }

  // Removes the records only. The data and cache areas stay, so a later staging in the same test
  // finds them in place.
  void Clear() { fs::remove_all(kAppsDir); }

  base::Status StageNow(const AppStageRequest& request) {
    return stageApp(ctx_, os_, run_, request, base::Logf());
  }
};

TEST_F(StagingTest, StageStageAgainCommitAndDiscard) {
  using Files = std::map<std::string, std::string>;
  // A leftover of an interrupted write that reads as no record.
  fs::create_directories(kAppsDir);
  std::ofstream(std::string(kAppsDir) + "/x.json.next.tmp") << "{";

  ASSERT_TRUE(StageNow(Stage(kOld, kPoint)));
  // Records() expects the notes. prefix on what it lists, so the leftover has to go once staging
  // has succeeded beside it.
  fs::remove(std::string(kAppsDir) + "/x.json.next.tmp");
  EXPECT_EQ(Records(), (Files{{"json.next", kOld}, {"rollback", std::string(kPoint) + "\n"}}));
  // Records() skips the marker, so it is read here on its own.
  EXPECT_EQ(Read(std::string(kAppsDir) + "/notes.clean"), "success\n");
  EXPECT_TRUE(IsSubvolume("/var/lib/pelmor/cache/notes"));

  // Staging again without a rollback point drops the old one.
  ASSERT_TRUE(StageNow(Stage(kNew, "")));
  // The maps are compared whole, so a rollback record left from the first staging would fail here.
  EXPECT_EQ(Records(), (Files{{"json.next", kNew}}));
  // The manifest travels as a JSON string inside the answer, hence the escaped quotes. With no
  // accepted manifest and no rollback point, their keys are absent rather than empty.
  EXPECT_EQ(testing::CallVerb(os_, "app.pending").payload,
            R"([{"name":"notes","staged":"{\"name\":\"notes\",\"version\":\"2\"}"}])");

  // A default answer, with no error and no payload, is what a verb that succeeds silently gives.
  EXPECT_EQ(testing::CallVerb(os_, "app.commit", R"({"name":"notes"})"), (testing::VerbAnswer{}));
  // Commit moves json.next onto json, so the text changes its ending and no staged record is left
  // behind.
  EXPECT_EQ(Records(), (Files{{"json", kNew}}));
  EXPECT_EQ(testing::CallVerb(os_, "app.pending").payload, "[]");
  EXPECT_EQ(testing::CallVerb(os_, "app.list").payload, R"(["notes"])");

  // An update, then its undo: the accepted manifest stays.
  ASSERT_TRUE(StageNow(Stage(kOld, kPoint)));
  EXPECT_EQ(Records(),
            (Files{{"json", kNew}, {"json.next", kOld}, {"rollback", std::string(kPoint) + "\n"}}));
  EXPECT_EQ(testing::CallVerb(os_, "app.pending").payload,
            R"([{"name":"notes","staged":"{\"name\":\"notes\",\"version\":\"1\"}",)"
            R"("accepted":"{\"name\":\"notes\",\"version\":\"2\"}",)"
            R"("rollback":"/var/lib/pelmor/ring/notes/2026-12-26T22:00:00Z"}])");
  EXPECT_EQ(testing::CallVerb(os_, "app.discard", R"({"name":"notes"})"), (testing::VerbAnswer{}));
  // Discard has to drop the staged manifest and its rollback point together, and leave json alone.
  EXPECT_EQ(Records(), (Files{{"json", kNew}}));
  // Nothing staged: discard succeeds, commit fails at the mv.
  EXPECT_EQ(testing::CallVerb(os_, "app.discard", R"({"name":"notes"})"), (testing::VerbAnswer{}));
  // Only the start is compared, because what follows "mv: " is the tool's own wording.
  EXPECT_THAT(testing::CallVerb(os_, "app.commit", R"({"name":"notes"})").error,
              ::testing::StartsWith("mv -T /var/lib/pelmor/.apps/notes.json.next "
                                    "/var/lib/pelmor/.apps/notes.json: exit status 1: mv: "));
  EXPECT_EQ(Records(), (Files{{"json", kNew}}));
}

TEST_F(StagingTest, ARollbackPointOfTwoLinesTouchesNoArea) {
  // The message quotes the point with its newline escaped. The rollback record is the point plus
  // one newline, so a point with a newline of its own would not read back as one line.
  EXPECT_EQ(testing::CallVerb(os_, "app.stage", *base::EncodeJson(Stage(kNew, "a\nb"))).error,
            R"(app.stage: rollback point "a\nb" is not one line)");
  // The refusal has to come before the first change to the volume. This check needs a volume
  // without the areas that the other tests here make.
  EXPECT_FALSE(fs::exists("/var/lib/pelmor/data/notes"));
  EXPECT_FALSE(fs::exists(kAppsDir));
}

// Every state a kill can leave: the two manifests each absent or holding one of the texts the
// steps wrote, and a staged manifest only beside the rollback point its staging asked for.
void ExpectAStateOfTheTable(const std::map<std::string, std::string>& records,
                            const std::string& pending_staged, const std::string& pending_point) {
  for (const auto& [ending, text] : records) {
    EXPECT_TRUE(ending == "json" || ending == "json.next" || ending == "rollback") << ending;
    if (ending != "rollback") {
      EXPECT_TRUE(text == kOld || text == kNew) << ending << ": " << text;
      EXPECT_TRUE(base::DecodeJson<base::RawJson>(text)) << text;
    }
  }
  auto next = records.find("json.next");
  // The point is checked only once the step's own manifest is in place, which obliges staging to
  // settle the rollback record first. Take the restage without a point: while json.next still
  // holds kOld, the old point may be there or gone; as soon as it holds kNew, the point must be
  // gone. Commit and discard pass "", which equals no manifest, so a rollback record left alone
  // passes.
  if (next != records.end() && next->second == pending_staged) {
    auto point = records.find("rollback");
    if (pending_point.empty()) {
      EXPECT_EQ(point, records.end());
    } else {
      // Fatal, because the next line dereferences the iterator.
      ASSERT_NE(point, records.end());
      EXPECT_EQ(point->second, pending_point + "\n");
    }
  }
}

TEST_F(StagingTest, AStepKilledBetweenAnyTwoOperationsLeavesAStateOfTheTable) {
  struct Step {
    std::string label;
    std::function<void(StagingTest&)> before;  // on the real executor
    // Takes the executor and the runner as arguments, so that the same step can run on one that
    // gets killed.
    std::function<base::Status(Executor&, const RunCheckedFunc&)> step;
    std::string staged;  // the staged text the step writes, "" for none
    // The rollback point that must lie beside the staged text; "" means there must be none.
    std::string point;
  };
  // The manifest and point are captured by value because the returned function outlives this call.
  auto stage = [this](std::string manifest, std::string point) {
    return [this, manifest, point](Executor& executor, const RunCheckedFunc& run) {
      return stageApp(ctx_, executor, run, Stage(manifest, point), base::Logf());
    };
  };
  const std::vector<Step> steps = {
      {"first install", [](StagingTest& t) { t.Clear(); }, stage(kNew, ""), kNew, ""},
      {"update with a point",
       [](StagingTest& t) {
         t.Clear();
         ASSERT_TRUE(t.StageNow(Stage(kOld, "")));
         ASSERT_TRUE(commitApp(t.run_, "notes"));
       },
       stage(kNew, kPoint), kNew, kPoint},
      {"restage without the point",
       [](StagingTest& t) {
         t.Clear();
         ASSERT_TRUE(t.StageNow(Stage(kOld, kPoint)));
       },
       stage(kNew, ""), kNew, ""},
      {"commit",
       [](StagingTest& t) {
         // Builds the fullest state, with an accepted manifest, a staged one and a rollback point,
         // so that a kill can fall between the changes to each.
         t.Clear();
         ASSERT_TRUE(t.StageNow(Stage(kOld, "")));
         ASSERT_TRUE(commitApp(t.run_, "notes"));
         ASSERT_TRUE(t.StageNow(Stage(kNew, kPoint)));
       },
       [](Executor&, const RunCheckedFunc& run) { return commitApp(run, "notes"); }, "", ""},
      {"discard",
       [](StagingTest& t) {
         t.Clear();
         ASSERT_TRUE(t.StageNow(Stage(kOld, "")));
         ASSERT_TRUE(commitApp(t.run_, "notes"));
         ASSERT_TRUE(t.StageNow(Stage(kNew, kPoint)));
       },
       [](Executor&, const RunCheckedFunc& run) { return discardApp(run, "notes"); }, "", ""},
  };
  for (const Step& s : steps) {
    // Has no upper bound: the rounds go on until one ends without a kill, so a step that gains
    // operations is still covered to its end.
    for (int crash_at = 0;; ++crash_at) {
      SCOPED_TRACE(s.label + ", killed at operation " + std::to_string(crash_at));
      // Each round starts from a rebuilt state, since the killed round before it may have left its
      // work half done.
      s.before(*this);
      // An ASSERT inside the before function leaves only that function. Without this check the
      // step would run from a wrong starting state.
      if (HasFatalFailure()) return;
      testing::CrashingExecutor killed(os_, crash_at);
      // The runner is built on the killed executor too, so commands count as operations alongside
      // direct file calls. An error is expected in a killed round, so only success or failure is
      // kept.
      const bool done = s.step(killed, MakeRunChecked(ctx_, killed)).has_value();
      // Reads through the real executor, which the kill does not affect.
      ExpectAStateOfTheTable(Records(), s.staged, s.point);
      if (!killed.Crashed()) {
        EXPECT_TRUE(done);
        break;
      }
    }
  }
}

TEST_F(StagingTest, StagingAnAppWhoseAreasExist) {
  // Makes both areas, so that the counted staging below meets them in place.
  ASSERT_TRUE(StageNow(Stage(kOld, "")));
  testing::CrashingExecutor counted(os_, testing::CrashingExecutor::kNever);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      stageApp(ctx_, counted, MakeRunChecked(ctx_, counted), Stage(kNew, kPoint), base::Logf()));
  const auto took = std::chrono::steady_clock::now() - started;
  std::vector<std::string> programs;
  // The program and its first argument are enough here: a quota group command would show as "btrfs
  // qgroup" and break the exact list.
  for (const auto& argv : counted.Commands()) programs.push_back(argv[0] + " " + argv[1]);
  // Both areas exist: no quota group command at all, and no subvolume made.
  EXPECT_THAT(programs, ElementsAre("btrfs subvolume", "btrfs subvolume", "mkdir -p", "mkdir -p",
                                    "sync -f", "sync -f", "sync -f"));
  // The time is reported but not checked, since it depends on the machine.
  RecordProperty(
      "wall_us",
      std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  std::cout << "app.stage with its areas in place: "
            << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us, "
            << counted.Commands().size() << " commands\n";
}

}  // namespace
}  // namespace pelmor::guestagent::internal
