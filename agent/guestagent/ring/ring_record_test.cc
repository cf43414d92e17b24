// The ring's bookkeeping over sidecar fixtures: what entering and judging members writes.
#include "agent/guestagent/ring/ring_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "agent/guestagent/ring/ring_members.h"
#include "agent/guestagent/ring/start_evaluation.h"
#include "base/strings.h"
#include "testing/fake_clock.h"
#include "testing/guestagent/fake_executor.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::guestagent::internal {
namespace {

using namespace std::chrono_literals;
using manifest::SnapshotMeta;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr base::Time kT0 = testing::FakeClock::kDefaultStart;
constexpr char kManifest[] =
    R"({"name":"notes","version":"1","containers":[{"name":"web","image":"ghcr.io/x/notes@)"
    R"(sha256:0000000000000000000000000000000000000000000000000000000000000000","mounts":)"
    R"([{"tier":"data","dir":"config","path":"/config"}],"primary":true,"port":8080,)"
    R"("healthPath":"/"}],"size":10,"installedSize":20})";

// Keeps the whole ring as files in fake_: Add writes a placeholder member and its sidecar, Record
// and Judge run the code under test over them, and Meta, Exists and Listed read back what it left.
// Tests replace hooks in adapters_, which env_ reaches by pointer.
class RingBookkeepingTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Checked up front because a manifest that does not parse makes the adapter steps drop out
    // silently, and tests would then fail far from the cause.
    ASSERT_TRUE(manifest::Parse(kManifest)) << manifest::Parse(kManifest).error().message();
    adapters_ = AdapterSwitch();
    env_.run_dir = run_.path();
    env_.adapters = &adapters_;
    env_.log = logs_.log();
    fake_.AddDir(kRingDir);
    // A member is a placeholder file here; deleting it takes the placeholder away.
    fake_.runner.ExpectPrefix({"btrfs", "subvolume", "delete"})
        .Times(0)
        .Reply([this](const testing::RecordedCall& call) {
          (void)fake_.Remove(call.argv.back());
          return base::RunResult{};
        });
    fake_.runner.ExpectPrefix({"rm", "-f"}).Times(0).Reply([this](const testing::RecordedCall& c) {
      // Arguments 0 and 1 are rm and -f; the paths to remove, a sidecar and an app record, start
      // at 2.
      for (size_t i = 2; i < c.argv.size(); ++i) (void)fake_.Remove(c.argv[i]);
      return base::RunResult{};
    });
    fake_.runner.ExpectPrefix({"sync", "-f"}).Times(0);
  }

  // A member of "notes" taken at `at`, with its sidecar.
  std::string Add(std::string trigger, base::Time at, SnapshotMeta meta = {}) {
    const std::string member = manifest::SnapshotMember("notes", trigger, at);
    meta.app = "notes";
    meta.trigger = trigger;
    meta.taken_at = at;
    // Only empty fields are filled in, so a test can ask for a crash-consistent member while the
    // others count as quiesced.
    if (meta.consistency.empty()) meta.consistency = "quiesced";
    if (meta.manifest.empty()) meta.manifest = kManifest;
    fake_.AddFile(member, "");
    Write(member, meta);
    return member;
  }
  void Write(const std::string& member, const SnapshotMeta& meta) {
    fake_.AddFile(member + ".json", *base::EncodeJson(meta));
  }
  SnapshotMeta Meta(const std::string& member) {
    std::optional<std::string> text = fake_.File(member + ".json");
    EXPECT_TRUE(text) << member << " has no sidecar";
    if (!text) return {};
    base::Result<SnapshotMeta> meta = base::DecodeJson<SnapshotMeta>(*text);
    EXPECT_TRUE(meta) << meta.error().message();
    return meta ? *meta : SnapshotMeta{};
  }
  bool Exists(const std::string& member) { return fake_.File(member).has_value(); }
  std::vector<std::string> Listed() {
    std::vector<std::string> members;
    auto entries = listMembers(ctx_, fake_, "notes", base::Logf());
    for (const auto& entry : *entries) {
      members.push_back(entry.member);
    }
    return members;
  }
  // Passes the sidecar as it lies on disk, just as if the member had been taken a moment ago.
  void Record(const std::string& member) { recordMember(ctx_, fake_, env_, member, Meta(member)); }
  // Every health probe answers word, and now is the moment of judging, so a test can move time
  // without a clock.
  void Judge(std::string word, base::Time now) {
    evaluatePending(
        ctx_, fake_, env_,
        [word](const base::Context&, Executor&, std::string_view) -> base::Result<std::string> {
          return word;
        },
        "notes", now);
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const std::string& line : logs_.Lines()) std::cerr << "log: " << line << "\n";
      for (const auto& argv : fake_.runner.Commands()) {
        std::cerr << "ran: " << base::Join(argv, " ") << "\n";
      }
    }
  }

  base::Context ctx_ = base::Context::Background();
  testing::FakeExecutor fake_;
  testing::TempDir run_;
  testing::LogCapture logs_;
  RingAdapters adapters_;
  RingEnv env_;
};

// The second start already lists config/db, so from the first it takes only the crash label. The
// third begins with no resets and takes config/cache and config/db from the second, in that order,
// along with the label. Each start is deleted once its successor's sidecar holds what it knew.
TEST_F(RingBookkeepingTest, ThreeRestartsInAMinuteLeaveOnePendingStartWithWhatTheyKnew) {
  SnapshotMeta first;
  first.pending = true;
  first.resets = {"config/db"};
  first.consistency = "crash";
  const std::string a = Add("start", kT0, first);
  Record(a);
  SnapshotMeta second;
  second.pending = true;
  second.resets = {"config/cache", "config/db"};
  const std::string b = Add("start", kT0 + 20s, second);
  Record(b);
  SnapshotMeta third;
  third.pending = true;
  const std::string c = Add("start", kT0 + 40s, third);
  Record(c);

  EXPECT_FALSE(Exists(a));
  EXPECT_FALSE(Exists(b));
  EXPECT_THAT(Listed(), ElementsAre(c));
  const SnapshotMeta survivor = Meta(c);
  EXPECT_TRUE(survivor.pending);
  EXPECT_EQ(survivor.consistency, "crash");  // carried from the first, through the second
  EXPECT_THAT(survivor.resets, ElementsAre("config/cache", "config/db"));
}

TEST_F(RingBookkeepingTest, ResetsOfTheAppItselfDuringAReplacedRunAreCarried) {
  // What the app finds damaged now but did not find in the replaced start's data went wrong
  // during that start's run.
  adapters_.corrupt = [](const base::Context&, Executor&, const std::string& dir,
                         const manifest::Manifest&) -> std::vector<std::string> {
    // T000040Z is the second start, taken 40 seconds after the first. It shows db and log as
    // damaged where the first showed only log, so db alone is carried.
    if (dir.ends_with("T000040Z")) return {"config/db", "config/log"};
    return {"config/log"};
  };
  SnapshotMeta pending;
  pending.pending = true;
  Record(Add("start", kT0, pending));
  const std::string c = Add("start", kT0 + 40s, pending);
  Record(c);
  EXPECT_THAT(Meta(c).resets, ElementsAre("config/db"));
}

// The clock member is not pending, so recording it goes through settle, which clears the earlier
// start's flag without giving it a health word. Evaluation then finds no pending member.
TEST_F(RingBookkeepingTest, AClockMemberClosesAPendingStartAndNothingIsLeftToJudge) {
  // A recent upset on the settled member keeps the member after it (the start) in the ring.
  SnapshotMeta upset;
  upset.event = manifest::Event{kT0 - 2h, {{"unhealthy", ""}}};
  const std::string settled = Add("clock", kT0 - 2h, upset);
  SnapshotMeta pending;
  pending.pending = true;
  const std::string start = Add("start", kT0, pending);
  Record(start);
  const std::string clock = Add("clock", kT0 + 1h);
  Record(clock);

  EXPECT_FALSE(Meta(start).pending);
  EXPECT_TRUE(Meta(start).health.empty());
  EXPECT_FALSE(Meta(clock).pending);
  EXPECT_TRUE(Exists(settled));
  int probes = 0;
  evaluatePending(
      ctx_, fake_, env_,
      [&probes](const base::Context&, Executor&, std::string_view) -> base::Result<std::string> {
        ++probes;
        return std::string("healthy");
      },
      "notes", kT0 + 2h);
  // The probe must not run at all when nothing is pending.
  EXPECT_EQ(probes, 0);
}

// The member before the start has a \"before\" trigger, so detect is never called, even though it
// would report a change. The reset comes from the start's own sidecar and is written on the
// earlier member, as its only reason.
TEST_F(RingBookkeepingTest, ABeforeWordPreviousGivesNoChangedButResetsStillCount) {
  int compared = 0;
  adapters_.detect = [&compared](const base::Context&, Executor&, const std::string&,
                                 const std::string&, bool, const manifest::Manifest&) {
    ++compared;
    return Detected{"The automations changed", {}, std::nullopt};
  };
  SnapshotMeta update_point;
  update_point.health = "healthy";
  const std::string before = Add("app-update-before", kT0, update_point);
  SnapshotMeta start;
  start.pending = true;
  start.resets = {"config/home-assistant_v2.db.corrupt.2024-01-01T00:01:00"};
  const std::string after = Add("start", kT0 + 1min, start);
  Record(after);
  Judge("healthy", kT0 + 2min);

  EXPECT_EQ(compared, 0);
  const SnapshotMeta judged = Meta(before);
  ASSERT_TRUE(judged.event);
  ASSERT_EQ(judged.event->reasons.size(), 1u);
  EXPECT_EQ(judged.event->reasons[0].kind, "reset");
  EXPECT_EQ(judged.event->reasons[0].what,
            "Home Assistant could not read its history and started without them");
  // The event carries the time of judging, two minutes in, and not the time of either member.
  EXPECT_EQ(judged.event->at, kT0 + 2min);
  EXPECT_EQ(Meta(after).health, "healthy");
  EXPECT_FALSE(Meta(after).pending);
}

// detect returns findings and an error together: the findings become two reasons, \"changed\"
// before \"reset\", and the error is only logged. The start is not a clock member, so clock is
// false and the sentence is not empty.
TEST_F(RingBookkeepingTest, AChangeAfterAnOrdinaryMemberIsRecordedOnIt) {
  adapters_.detect = [](const base::Context&, Executor&, const std::string&, const std::string&,
                        bool clock, const manifest::Manifest&) {
    return Detected{clock ? "" : "The automations changed",
                    {"config/db"},
                    base::Error("one signal unreadable")};
  };
  SnapshotMeta good;
  good.health = "healthy";
  const std::string previous = Add("clock", kT0, good);
  SnapshotMeta start;
  start.pending = true;
  const std::string m = Add("start", kT0 + 1h, start);
  Record(m);
  // A healthy answer settles the start after 10 seconds, with no wait for the 300 second limit.
  Judge("healthy", kT0 + 1h + 10s);
  const SnapshotMeta marked = Meta(previous);
  ASSERT_TRUE(marked.event);
  ASSERT_EQ(marked.event->reasons.size(), 2u);
  EXPECT_EQ(marked.event->reasons[0].kind, "changed");
  EXPECT_EQ(marked.event->reasons[0].what, "The automations changed");
  EXPECT_EQ(marked.event->reasons[1].kind, "reset");
  EXPECT_THAT(logs_.Lines(), ::testing::Contains(::testing::HasSubstr(
                                 "could not compare notes-clock-20240101T000000Z with "
                                 "notes-start-20240101T010000Z: one signal unreadable")));
}

// Starts come at 0, 10 and 20 minutes. Each stays pending with \"starting\" at 299 seconds and
// becomes unhealthy at 300, so it is already judged when the next one arrives and is not replaced
// by it. The event belongs on the last healthy member, once, however many starts fail.
TEST_F(RingBookkeepingTest, ARunOfUnhealthyStartsRecordsUnhealthyOnce) {
  SnapshotMeta good;
  good.health = "healthy";
  const std::string last_good = Add("clock", kT0 - 1h, good);
  for (int i = 0; i < 3; ++i) {
    SnapshotMeta start;
    start.pending = true;
    const base::Time at = kT0 + i * 10min;
    const std::string m = Add("start", at, start);
    Record(m);
    Judge("starting", at + 299s);  // not yet: no judging before 300 s
    EXPECT_TRUE(Meta(m).pending);
    Judge("starting", at + 300s);
    EXPECT_EQ(Meta(m).health, "unhealthy");
  }
  const SnapshotMeta marked = Meta(last_good);
  ASSERT_TRUE(marked.event);
  ASSERT_EQ(marked.event->reasons.size(), 1u);
  EXPECT_EQ(marked.event->reasons[0].kind, "unhealthy");
  // Goes over what is still listed, so the check does not depend on which starts the pruning kept.
  for (const std::string& member : Listed()) {
    if (member == last_good) continue;
    EXPECT_FALSE(Meta(member).event) << member;
  }
}

// A probe that fails gives no word of its own. At 300 seconds the start is judged all the same and
// takes healthy from the clock member an hour before it.
TEST_F(RingBookkeepingTest, AnUnreadableHealthIsJudgedAt300sWithThePreviousWord) {
  SnapshotMeta good;
  good.health = "healthy";
  Add("clock", kT0 - 1h, good);
  SnapshotMeta start;
  start.pending = true;
  const std::string m = Add("start", kT0, start);
  Record(m);
  // Called directly because Judge can only answer with a word, not with an error.
  evaluatePending(
      ctx_, fake_, env_,
      [](const base::Context&, Executor&, std::string_view) -> base::Result<std::string> {
        return base::Fail(base::Error("no routes"));
      },
      "notes", kT0 + 300s);
  EXPECT_FALSE(Meta(m).pending);
  EXPECT_EQ(Meta(m).health, "healthy");
}

// At 4 h 59 min the first member is still unmarked; at exactly 5 h it gets the quiet event,
// stamped with the newest member's time. The mark goes on a, although b is the member directly
// before c.
TEST_F(RingBookkeepingTest, QuietIsMarkedOnceFiveHoursPassedWithoutFindings) {
  const std::string a = Add("clock", kT0);
  Record(a);
  const std::string b = Add("clock", kT0 + 4h + 59min);
  Record(b);
  EXPECT_FALSE(Meta(a).event);
  const std::string c = Add("clock", kT0 + 5h);
  Record(c);
  ASSERT_TRUE(Meta(a).event);
  EXPECT_EQ(Meta(a).event->reasons[0].kind, "quiet");
  EXPECT_EQ(Meta(a).event->at, kT0 + 5h);
  // The quiet mark holds a; b, between it and the newest, is pruned.
  EXPECT_FALSE(Exists(b));
}

// Six hours have passed, more than the five that earn a quiet mark in the test above, but the new
// member brings its own event and so the older one stays unmarked.
TEST_F(RingBookkeepingTest, AMemberThatCarriesAnEventMarksNoQuietPoint) {
  const std::string a = Add("clock", kT0);
  fake_.AddFile(a + ".app.json", "{}");  // keeps it through the pruning
  SnapshotMeta restore;
  restore.event = manifest::Event{kT0 + 6h, {{"hass-restore", "Restored a backup"}}};
  const std::string b = Add("hass-restore-before", kT0 + 6h, restore);
  Record(b);
  EXPECT_FALSE(Meta(a).event);
}

// The second member's trigger makes sampled return at once, so the hook runs only for the first,
// which sees a ring of one. The hook's error ends in the log and does not stop the recording.
TEST_F(RingBookkeepingTest, TheAppIsShownEveryMemberButARecorderRestorePoint) {
  std::vector<std::string> shown;
  adapters_.sampled = [&shown](const base::Context&, Executor&, const std::vector<RingMember>& all,
                               const manifest::Manifest&, const RingMember& member) {
    shown.push_back(member.path + (member.quiesced ? " quiesced" : "") + " of " +
                    std::to_string(all.size()));
    return base::Status(base::Fail(base::Error("no room")));
  };
  const std::string a = Add("clock", kT0);
  Record(a);
  Record(Add("hass-db-restore-before", kT0 + 1min));
  EXPECT_THAT(shown, ElementsAre(a + " quiesced of 1"));
  EXPECT_THAT(logs_.Lines(), ::testing::Contains(::testing::HasSubstr(
                                 "ring notes: notes-clock-20240101T000000Z's app could not "
                                 "record it: no room")));
}

}  // namespace
}  // namespace pelmor::guestagent::internal
