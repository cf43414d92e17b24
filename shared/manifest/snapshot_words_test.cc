/*
 * Checks the small helpers that add a reason to an event and turn trigger, consistency and health
 * words into answers. They keep no state, so each check stands alone.
 */
#include <gtest/gtest.h>

#include "base/rfc3339.h"
#include "shared/manifest/snapshot.h"

namespace pelmor::manifest {
namespace {

TEST(EventWith, AddsLastAndLeavesTheEventAsItWas) {
  const base::Time at = *base::ParseRFC3339("2026-03-09T12:00:00Z");
  const base::Time later = *base::ParseRFC3339("2026-03-10T12:00:00Z");
  const std::optional<Event> two = Event{at, {{"update", "Updated to 2.0"}, {"quiet", ""}}};
  // `later` is passed to show that it is ignored when an event already exists.
  const Event three = With(two, {"unhealthy", ""}, later);
  ASSERT_EQ(three.reasons.size(), 3u);
  EXPECT_EQ(three.reasons[2].kind, "unhealthy");
  EXPECT_EQ(three.at, at);  // the old event's time
  // With works on a copy, so the source keeps its two reasons.
  EXPECT_EQ(two->reasons.size(), 2u);
  EXPECT_TRUE(Has(three, "unhealthy"));
  EXPECT_FALSE(Has(two, "unhealthy"));

  // With no event to take a time from, `later` is used.
  const Event fresh = With(std::nullopt, {"quiet", ""}, later);
  EXPECT_EQ(fresh.at, later);
  ASSERT_EQ(fresh.reasons.size(), 1u);
  EXPECT_EQ(fresh.reasons[0].kind, "quiet");
}

TEST(SnapshotWords, BeforeNoteAndSettled) {
  for (std::string_view t : {"app-update-before", "app-undo-before", "hass-restore-before",
                             "hass-db-restore-before", "from-backup", "uninstall"}) {
    EXPECT_TRUE(Before(t)) << t;
  }
  // The two triggers that are not planned changes, then words outside kTriggers; matching is
  // exact, so capitals make a word unknown.
  for (std::string_view t : {"start", "clock", "", "App-Update-Before", "other"}) {
    EXPECT_FALSE(Before(t)) << t;
  }
  // Any word but the two exact ones, even an empty one, gets the older-version note.
  struct {
    std::string_view consistency, note;
  } notes[] = {
      {"crash", "taken while the app was running"},
      {"quiesced", ""},
      {"", "taken by an older pelmor; unverified"},
      {"Quiesced", "taken by an older pelmor; unverified"},
  };
  for (const auto& n : notes) EXPECT_EQ(Note(n.consistency), n.note) << n.consistency;
  EXPECT_EQ(Settled("starting"), "unhealthy");
  EXPECT_EQ(Settled("healthy"), "healthy");
  EXPECT_EQ(Settled("unhealthy"), "unhealthy");
  // Only "starting" is changed; an empty word stays empty.
  EXPECT_EQ(Settled(""), "");
}

}  // namespace
}  // namespace pelmor::manifest
