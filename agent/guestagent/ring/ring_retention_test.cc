/*
 * Checks RetentionPrune and QuietPoint against small rings written as tables. Each Given row sets
 * a member's age before kNow and a one-letter label, and Ring turns the rows into entries in the
 * same order, so an entry's index is also its label's index. The tables then compare labels
 * instead of long member paths. Many rows sit exactly on a limit or one step past it, to pin down
 * which side is inclusive.
 */
#include "agent/guestagent/ring/ring_retention.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/fake_clock.h"

namespace pelmor::guestagent::internal {
namespace {

using namespace std::chrono_literals;
using manifest::SnapshotEntry;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Event times keep their nanoseconds while member times come back from names in whole seconds. The
// from-backup row at exactly 5 days therefore needs this instant to fall on a whole second, or
// rounding down would make the member too old.
constexpr base::Time kNow = testing::FakeClock::kDefaultStart;

// A member of "notes" taken `age` before kNow, rounded down to its name's whole second.
struct Given {
  char name = 'A';  // a label the test reads back
  base::Duration age{0};
  std::string trigger = "start";
  bool pending = false;
  std::optional<base::Duration> event_age = std::nullopt;  // the event's "at", before kNow
  // Has no effect unless event_age is set.
  std::vector<std::string> kinds = {"changed"};
  bool app_record = false;
};

// The path is built from age and trigger alone, so two rows that share both get the same path, and
// Dropped would then report both labels.
std::string MemberPath(base::Duration age, const std::string& trigger) {
  return manifest::SnapshotMember("notes", trigger, kNow - age);
}

std::vector<SnapshotEntry> Ring(const std::vector<Given>& given) {
  std::vector<SnapshotEntry> ring;
  for (const Given& s : given) {
    SnapshotEntry entry;
    entry.member = MemberPath(s.age, s.trigger);
    entry.meta.app = "notes";
    entry.meta.trigger = s.trigger;
    entry.meta.pending = s.pending;
    if (s.event_age) {
      manifest::Event event{kNow - *s.event_age, {}};
      for (const std::string& kind : s.kinds) event.reasons.push_back({kind, ""});
      entry.meta.event = event;
    }
    entry.app = s.app_record;
    ring.push_back(entry);
  }
  return ring;
}

// The labels of the dropped members, oldest first.
std::string Dropped(const std::vector<Given>& given, base::Time now = kNow) {
  const std::vector<SnapshotEntry> ring = Ring(given);
  std::string labels;
  // Labels are added in the order RetentionPrune returns them, so an expected "AB" also checks
  // that A comes before B.
  for (const std::string& path : RetentionPrune(ring, now)) {
    for (size_t i = 0; i < ring.size(); ++i) {
      if (ring[i].member == path) labels += given[i].name;
    }
  }
  return labels;
}

constexpr base::Duration kDay = 24h;

TEST(RetentionTest, TheRulesAsATable) {
  struct Case {
    std::string what;
    std::vector<Given> ring;
    std::string dropped;
  };
  // Two rows traced. In "c is the member right after the newest event", A has the newest event, so
  // B is c; D is the newest and the settled one; A's event is 20 days old, past its 5 days, and C
  // has no rule, which gives "AC". In the row with two updates, D is b and stays at 9 days, E is c
  // and F the newest, while B's update is 10 days old and gets only the 5-day event hold, which
  // gives "ABC". In the from-backup row the label C is older than B, by the one second that drops
  // it.
  const std::vector<Case> cases = {
      {"no members", {}, ""},
      {"one member is the newest", {{'A', 30 * kDay}}, ""},
      {"no events: the oldest (c) and the newest stay",
       {{'A', 3 * kDay}, {'B', 2 * kDay}, {'C', 1 * kDay}},
       "B"},
      {"an app record younger than 7 days saves B",
       {{'A', 3 * kDay}, {'B', 2 * kDay, "start", false, {}, {}, true}, {'C', 1 * kDay}},
       ""},
      {"an app record 8 days old does not",
       {{'A', 9 * kDay}, {'B', 8 * kDay, "start", false, {}, {}, true}, {'C', 1 * kDay}},
       "B"},
      {"the newest carries an event: no c",
       {{'A', 20 * kDay}, {'B', 19 * kDay}, {'C', 18 * kDay, "clock", false, 18 * kDay}},
       "AB"},
      {"c is the member right after the newest event",
       {{'A', 20 * kDay, "clock", false, 20 * kDay},
        {'B', 19 * kDay},
        {'C', 18 * kDay},
        {'D', 17 * kDay}},
       "AC"},
      {"after a quiet event there is no c",
       {{'A', 20 * kDay, "clock", false, 20 * kDay, {"quiet"}}, {'B', 19 * kDay}, {'C', 18 * kDay}},
       "AB"},
      {"an event exactly 5 days old stays",
       {{'A', 20 * kDay}, {'B', 6 * kDay, "clock", false, 5 * kDay}, {'C', 4 * kDay}, {'D', kDay}},
       "A"},
      {"one nanosecond older is dropped",
       {{'A', 20 * kDay},
        {'B', 6 * kDay, "clock", false, 5 * kDay + 1ns},
        {'C', 4 * kDay},
        {'D', kDay}},
       "AB"},
      {"an event in the future counts as young",
       {{'A', 20 * kDay}, {'B', 6 * kDay, "clock", false, -kDay}, {'C', 4 * kDay}, {'D', kDay}},
       "A"},
      {"b: the newest app-update keeps 14 days, inclusive",
       {{'A', 30 * kDay},
        {'B', 15 * kDay, "app-update-before", false, 14 * kDay, {"app-update"}},
        {'C', 13 * kDay},
        {'D', kDay}},
       "A"},
      {"b a nanosecond past 14 days goes",
       {{'A', 30 * kDay},
        {'B', 15 * kDay, "app-update-before", false, 14 * kDay + 1ns, {"app-update"}},
        {'C', 13 * kDay},
        {'D', kDay}},
       "AB"},
      {"an update 10 days old on an older app-update member only has rule 3",
       {{'A', 30 * kDay},
        {'B', 12 * kDay, "app-update-before", false, 10 * kDay, {"app-update"}},
        {'C', 11 * kDay},
        {'D', 9 * kDay, "app-update-before", false, 9 * kDay, {"app-update"}},
        {'E', 8 * kDay},
        {'F', kDay}},
       "ABC"},
      {"pending members stay; d is the newest settled one",
       {{'A', 30 * kDay},
        {'B', 20 * kDay},
        {'C', 10 * kDay, "start", true},
        {'D', kDay, "start", true}},
       ""},
      {"from-backup keeps 5 days by its member time",
       {{'A', 30 * kDay},
        {'B', 5 * kDay, "from-backup"},
        {'C', 5 * kDay + 1s, "from-backup"},
        {'D', kDay}},
       "C"},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
  for (const Case& c : cases) EXPECT_EQ(Dropped(c.ring), c.dropped) << c.what;
}

TEST(RetentionTest, NamesThatDoNotReadAreNeitherSortedNorDropped) {
  std::vector<SnapshotEntry> ring = Ring({{'A', 3 * kDay}, {'B', 2 * kDay}, {'C', kDay}});
  SnapshotEntry odd;
  odd.member = "/var/lib/pelmor/data/.snapshots/notes-start-yesterday";
  // Inserting at the front moves B from index 1 to 2. With no events A stays as the oldest and C
  // as the newest, so B alone is dropped.
  ring.insert(ring.begin(), odd);
  EXPECT_THAT(RetentionPrune(ring, kNow), ElementsAre(ring[2].member));
}

TEST(QuietPointTest, FiveHoursAfterTheUpsetAndOnceADay) {
  struct Case {
    std::string what;
    std::vector<Given> earlier;  // ages before m, which is taken at kNow
    std::optional<char> point;
  };
  // The quiet rows give the member and its event different ages to show which one counts. With A
  // taken 24 h ago and its event 20 h ago, C is chosen because the spacing runs from the member;
  // counted from the event it would be too short. In the last row B is 26 h old, past the spacing,
  // yet the mark on the newest earlier member still means none.
  const std::vector<Case> cases = {
      {"no earlier member", {}, std::nullopt},
      {"no event: the oldest, once 5 h older", {{'A', 5h}, {'B', 1h}}, 'A'},
      {"no event: 4 h 59 m is too soon", {{'A', 4h + 59min}, {'B', 1h}}, std::nullopt},
      {"the member right after the upset, exactly 5 h",
       {{'A', 10h, "clock", false, 10h}, {'B', 5h}, {'C', 1h}},
       'B'},
      {"right after the upset, 4 h 59 m",
       {{'A', 10h, "clock", false, 10h}, {'B', 4h + 59min}, {'C', 1h}},
       std::nullopt},
      {"the newest earlier member has the upset",
       {{'A', 30h}, {'B', 10h, "clock", false, 10h}},
       std::nullopt},
      {"24 h after the last quiet mark: the newest earlier member",
       {{'A', 24h, "clock", false, 20h, {"quiet"}}, {'B', 2h}, {'C', 1h}},
       'C'},
      {"less than 24 h after it: none",
       {{'A', 24h - 1s, "clock", false, 20h, {"quiet"}}, {'B', 2h}, {'C', 1h}},
       std::nullopt},
      {"a quiet mark on the newest earlier member: none",
       {{'A', 30h}, {'B', 26h, "clock", false, 20h, {"quiet"}}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<SnapshotEntry> ring = Ring(c.earlier);
    SnapshotEntry m;
    m.member = MemberPath(0s, "start");
    // The evaluated member is part of the ring it is judged against, so QuietPoint has to leave it
    // out by itself.
    ring.push_back(m);
    std::optional<SnapshotEntry> point = QuietPoint(ring, m.member);
    if (!c.point) {
      // The streamed text is evaluated only when the check fails, which is when point holds a
      // value to read.
      EXPECT_FALSE(point) << c.what << ": " << point->member;
      continue;
    }
    // ASSERT, because the next check reads through point.
    ASSERT_TRUE(point) << c.what;
    // Turns the label into an index, 'C' - 'A' being 2, so the rows of a case must be labelled
    // from A upwards without gaps.
    EXPECT_EQ(point->member, ring[*c.point - 'A'].member) << c.what;
  }
}

// The one entry is 30 hours old and has no event, so it is the unreadable name that leads to the
// empty result.
TEST(QuietPointTest, AMemberWhoseNameDoesNotReadHasNone) {
  EXPECT_FALSE(QuietPoint(Ring({{'A', 30h}}), "/var/lib/pelmor/data/.snapshots/notes"));
}

}  // namespace
}  // namespace pelmor::guestagent::internal
