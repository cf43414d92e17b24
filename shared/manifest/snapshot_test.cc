/*
 * Checks member names, the history, the unhealthy member and the sidecar's JSON against literal
 * values. The helpers entry and withEvent build members whose names come from SnapshotMember, so
 * the tests of History and Unhealthy also depend on names being built and split alike. Health,
 * pending state and events are then set on top, since the two readings combine them with the order
 * of the names.
 */
#include "shared/manifest/snapshot.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/rfc3339.h"
#include "shared/manifest/manifest.h"

namespace pelmor::manifest {
namespace {

// Dereferences the result without a check, so it is only for literals that parse.
base::Time at(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

TEST(SnapshotMemberTest, BuildsTheRingPath) {
  // The offset is taken off and the fraction dropped: 07:08:09.98 at +02:00 becomes 05:08:09Z.
  EXPECT_EQ(SnapshotMember("mealie", kTriggerClock, at("2024-03-05T07:08:09.987654321+02:00")),
            "/var/lib/pelmor/data/.snapshots/mealie-clock-20240305T050809Z");
}

// These app names contain trigger words or look like whole members, so a split at the wrong dash
// would show up as a wrong app or trigger.
TEST(SnapshotMemberTest, RoundTripsEveryTriggerWithTrickyAppNames) {
  const base::Time t = at("2024-12-31T23:59:59.5Z");
  // The name holds whole seconds, so the half second in `t` does not come back.
  const base::Time whole = at("2024-12-31T23:59:59Z");
  for (std::string app : {"mealie", "my-start-app", "clock-start", "app-update-before-x",
                          "uninstall", "a-from-backup", "x-clock-20240101T000000Z"}) {
    // The list may hold names that ValidName refuses; those could never be split back, so they are
    // passed over.
    if (!ValidName(app)) continue;
    for (std::string_view trigger : kTriggers) {
      std::string member = SnapshotMember(app, trigger, t);
      // Both the full path and the bare name must parse. The second view is cut from a view of
      // `member`, not from a temporary string, so it stays valid in the loop.
      for (std::string_view name :
           {std::string_view(member), std::string_view(member).substr(kSnapshotDir.size())}) {
        auto parsed = ParseSnapshotMember(name);
        ASSERT_TRUE(parsed.has_value()) << name;
        EXPECT_EQ(parsed->app, app) << name;
        EXPECT_EQ(parsed->trigger, trigger) << name;
        EXPECT_EQ(parsed->at, whole) << name;
        EXPECT_EQ(SnapshotMemberTime(name), whole);
      }
    }
  }
}

// Most names are one step away from a good one, so each rule of the parser is met by itself.
// "clock-20240305T050809Z" fails because the trigger needs a dash before it, and "/tmp/mealie"
// because only kSnapshotDir is stripped, which leaves slashes in the app part.
TEST(ParseSnapshotMemberTest, RefusesWhatIsNotAMember) {
  for (std::string name : {
           "mealie-clock-20240305T050809Zx",   // something after the Z
           "mealie-clock-20240305T050809",     // no Z
           "mealie-nightly-20240305T050809Z",  // not a trigger
           "clock-20240305T050809Z",           // no app part
           "-clock-20240305T050809Z",
           "mealie-clock-20240230T050809Z",  // no such day
           "mealie-clock-20240305T240809Z",  // hour 24
           "mealie-clock-20240305T050860Z",  // second 60
           "mealie-clock-2024030sT050809Z",
           "Mealie-clock-20240305T050809Z",  // the app is no valid name
           "../../etc-clock-20240305T050809Z",
           "/var/lib/pelmor/data/.snapshots/a/b-clock-20240305T050809Z",
           "/tmp/mealie-clock-20240305T050809Z",
           "",
       }) {
    EXPECT_FALSE(ParseSnapshotMember(name).has_value()) << name;
    EXPECT_FALSE(SnapshotMemberTime(name).has_value()) << name;
  }
  // Leap day exists in 2024.
  EXPECT_TRUE(ParseSnapshotMember("mealie-clock-20240229T000000Z").has_value());
}

// The time goes into both the name and taken_at. Health stays empty and pending false, so the
// member counts as settled but not as unhealthy until a test changes it.
SnapshotEntry entry(std::string app, std::string trigger, std::string time) {
  SnapshotEntry e;
  e.member = SnapshotMember(app, trigger, at(time));
  e.meta.app = app;
  e.meta.trigger = trigger;
  e.meta.taken_at = at(time);
  return e;
}

// The event has a time of its own, which may differ from the one in the member's name.
SnapshotEntry withEvent(SnapshotEntry e, std::string time, std::vector<Reason> reasons) {
  e.meta.event = Event{at(time), std::move(reasons)};
  return e;
}

TEST(HistoryTest, RowsNewestFirstWithTitlesAndCaptions) {
  tz::Location berlin = *tz::LoadLocation("Europe/Berlin");
  std::vector<SnapshotEntry> entries = {
      // Given out of order; sorted by the times in the names.
      withEvent(entry("mealie", "start", "2024-03-06T09:00:00Z"), "2024-03-06T09:00:00Z",
                {{"changed", "Updated to 1.9"}, {"reset", "Reset the search index"}}),
      withEvent(entry("mealie", "start", "2024-03-04T09:00:00Z"), "2024-03-04T09:00:00Z",
                {{"quiet", ""}}),
      entry("mealie", "clock", "2024-03-05T09:00:00Z"),  // no event, no row
      withEvent(entry("mealie", "start", "2024-03-07T09:00:00Z"), "2024-03-07T10:15:00Z",
                {{"unhealthy", "ignored"}, {"quiet", ""}}),
      withEvent(entry("other", "start", "2024-03-08T09:00:00Z"), "2024-03-08T09:00:00Z", {}),
  };
  // This entry has an event and would have been the newest row, so the row count shows that its
  // name alone keeps it out. With the clock member, which has no event, two of the five entries
  // drop out and three rows remain.
  entries.back().member = "not-a-member";
  auto rows = History(entries, berlin);
  ASSERT_EQ(rows.size(), 3u);
  // The unhealthy reason adds nothing to the title, not even its sentence "ignored", and the quiet
  // one has no newer row to end at.
  EXPECT_EQ(rows[0].what, "Running normally");
  EXPECT_EQ(rows[0].caption, "mealie failed to start cleanly after this change.");
  // The event's 10:15, not the 09:00 in the member's name.
  EXPECT_EQ(rows[0].at, at("2024-03-07T10:15:00Z"));
  EXPECT_EQ(rows[0].point.member, entries[3].member);
  EXPECT_EQ(rows[1].what, "Updated to 1.9; Reset the search index");
  EXPECT_EQ(rows[1].caption, "");
  EXPECT_EQ(rows[1].reasons.size(), 2u);
  // The successor of the oldest row is the change of 6 March, 10:00 in Berlin (a Wednesday).
  EXPECT_EQ(rows[2].what, "Ran normally until Wed 10:00");
  EXPECT_EQ(rows[2].point.member, entries[1].member);
}

// Only the quiet and unhealthy kinds are treated specially. The empty sentence still takes its
// place in the join, which is why the title starts with the separator.
TEST(HistoryTest, OtherKindsShowTheirSentenceEvenWhenEmpty) {
  auto rows = History({withEvent(entry("a", "clock", "2024-01-01T00:00:00Z"),
                                 "2024-01-01T00:00:00Z", {{"app-update", ""}, {"changed", "x"}})},
                      tz::UTC());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].what, "; x");
}

TEST(UnhealthyTest, Table) {
  // Takes the entry by value, as does `pending`, so the shared members below stay unchanged from
  // case to case.
  auto settled = [](SnapshotEntry e, std::string health) {
    e.meta.health = std::move(health);
    return e;
  };
  auto pending = [](SnapshotEntry e) {
    e.meta.pending = true;
    return e;
  };
  // The later of two breaking changes, 2 January against 1 January for older_broke. Neither has a
  // health word, so a case must add a settled unhealthy member or make them pending to get an
  // answer.
  SnapshotEntry broke = withEvent(entry("a", "start", "2024-01-02T00:00:00Z"),
                                  "2024-01-02T00:00:00Z", {{"unhealthy", ""}});
  SnapshotEntry older_broke = withEvent(entry("a", "start", "2024-01-01T00:00:00Z"),
                                        "2024-01-01T00:00:00Z", {{"unhealthy", ""}});
  struct Case {
    std::string label;
    std::vector<SnapshotEntry> entries;
    std::optional<std::string> want;  // the member
  };
  // Two steps are told apart here: the newest settled member decides whether there is an answer,
  // and the newest unhealthy reason decides which. In "pending skipped" the healthy member of 4
  // January is passed over, the one of 3 January says unhealthy, and the reason is found on 1
  // January. In "reason newer and pending" the answer is itself a pending member.
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt},
      {"newest settled healthy",
       {older_broke, settled(entry("a", "clock", "2024-01-03T00:00:00Z"), "healthy")},
       std::nullopt},
      {"newest settled unhealthy, reason older",
       {older_broke, settled(entry("a", "clock", "2024-01-03T00:00:00Z"), "unhealthy")},
       older_broke.member},
      {"newest settled unhealthy, reason newer and pending",
       {settled(entry("a", "clock", "2024-01-01T12:00:00Z"), "unhealthy"), pending(broke)},
       broke.member},
      {"pending skipped",
       {older_broke, settled(entry("a", "clock", "2024-01-03T00:00:00Z"), "unhealthy"),
        pending(settled(entry("a", "start", "2024-01-04T00:00:00Z"), "healthy"))},
       older_broke.member},
      {"all pending", {pending(older_broke), pending(broke)}, broke.member},
      {"all pending, no reason",
       {pending(entry("a", "start", "2024-01-04T00:00:00Z"))},
       std::nullopt},
      {"unhealthy but no reason",
       {settled(entry("a", "clock", "2024-01-03T00:00:00Z"), "unhealthy")},
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = Unhealthy(c.entries);
    // Stops the test on a mismatch, so `c.want` holds a value wherever it is dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.label;
    if (got) {
      EXPECT_EQ(got->member, *c.want) << c.label;
    }
  }
  // Names that do not parse are ignored.
  SnapshotEntry stray = broke;
  stray.member = "stray";
  EXPECT_FALSE(Unhealthy({stray}).has_value());
}

TEST(SnapshotMetaTest, CarriesUnknownKeysThrough) {
  const std::string text =
      R"({"app":"mealie","trigger":"start","taken_at":"2024-03-05T05:08:09.5Z",)"
      R"("consistency":"quiesced","manifest":"{}","event":{"at":"2024-03-05T05:08:09Z",)"
      R"("reasons":[{"kind":"quiet"}]},"health":"healthy","zz_new":{"a": [1, 2]},"aa":"x"})";
  // The sidecar is nested in an entry to run its codec as part of a larger decode. The member "m"
  // would not parse as a name, but decoding does not check that.
  auto entry =
      base::DecodeJson<SnapshotEntry>(R"({"member":"m","meta":)" + text + R"(,"app":true})");
  ASSERT_TRUE(entry.has_value()) << entry.error().message();
  const SnapshotMeta& meta = entry->meta;
  EXPECT_EQ(meta.app, "mealie");
  EXPECT_EQ(meta.taken_at, at("2024-03-05T05:08:09.5Z"));
  ASSERT_TRUE(meta.event.has_value());
  EXPECT_TRUE(Has(meta.event, "quiet"));
  EXPECT_FALSE(Has(meta.event, "changed"));
  EXPECT_FALSE(Has(std::nullopt, "quiet"));
  // Just "zz_new" and "aa"; known fields missing from the text, such as "resets", are not counted.
  EXPECT_EQ(meta.unknown.size(), 2u);
  EXPECT_TRUE(entry->app);

  SnapshotMeta changed = meta;
  changed.backed_up = true;
  auto out = base::EncodeJson(changed);
  ASSERT_TRUE(out.has_value());
  // backed_up takes its place among the known fields, and the unknown keys follow in map order, so
  // "aa" now comes before "zz_new". Spaces inside the kept value are gone, while pending and
  // resets are left out as empty.
  EXPECT_EQ(*out,
            R"({"app":"mealie","trigger":"start","taken_at":"2024-03-05T05:08:09.5Z",)"
            R"("consistency":"quiesced","manifest":"{}","event":{"at":"2024-03-05T05:08:09Z",)"
            R"("reasons":[{"kind":"quiet"}]},"health":"healthy","backed_up":true,)"
            R"("aa":"x","zz_new":{"a":[1,2]}})");

  // A key that differs only in case is the known field, as the decoder reads it.
  auto folded = base::DecodeJson<SnapshotMeta>(R"({"App":"x","HEALTH":"unhealthy"})");
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(folded->app, "x");
  EXPECT_EQ(folded->health, "unhealthy");
  // Were "App" kept here too, writing the sidecar back would give both "app" and "App".
  EXPECT_TRUE(folded->unknown.empty());
}

// A wrong type, a value that is no object and an unreadable time each fail the whole decode.
TEST(SnapshotMetaTest, DecodeErrorsAndTypes) {
  EXPECT_FALSE(base::DecodeJson<SnapshotMeta>(R"({"app":1})").has_value());
  EXPECT_FALSE(base::DecodeJson<SnapshotMeta>(R"([])").has_value());
  EXPECT_FALSE(base::DecodeJson<SnapshotMeta>(R"({"taken_at":"yesterday"})").has_value());
  // The same kind of key is kept in the default mode; strict mode reaches the decode of the known
  // fields and fails there.
  EXPECT_FALSE(
      base::DecodeJson<SnapshotMeta>(R"({"extra":1})", base::DecodeMode::kStrict).has_value());
  // The five fields without kOmitEmpty are written even when empty. Encode relies on this when it
  // puts a comma before the first kept key.
  auto minimal = base::EncodeJson(SnapshotMeta{});
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(*minimal,
            R"({"app":"","trigger":"","taken_at":"0001-01-01T00:00:00Z","consistency":"",)"
            R"("manifest":""})");
}

}  // namespace
}  // namespace pelmor::manifest
