/*
 * The tests cover the wording of times, the parsing of app paths, and the History card with its
 * undo. HistoryTest builds a dashboard with one app, photos, and two snapshots, and its fake port
 * returns them as the JSON detail of app-members. Tests then call History directly or go through
 * Get and Post with a signed-in cookie. Those that need another answer replace the port's handler,
 * and an undo must be waited for with tasks.Wait before its result is checked.
 */
#include "dashboard/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "base/json.h"
#include "dashboard/test_support.h"
#include "dashboard/zone.h"

namespace pelmor::dashboard {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The installedSize of 2500000000 is what the card shows as 2.50 GB, and the 64 letters give the
// image digest the length of a SHA-256 in hex.
std::string ManifestText(std::string version) {
  return R"({"name":"photos","version":")" + version +
         R"(","containers":[{"name":"app","image":"ghcr.io/photos@sha256:)" + std::string(64, 'a') +
         R"(","mounts":[{"tier":"data","dir":"data","path":"/data"}],"primary":true,"port":80,)"
         R"("healthPath":"/"}],"size":10,"installedSize":2500000000})";
}

// The trigger and time go into both the member's name and the metadata. An empty version stores
// text that is no manifest, and an empty list of reasons leaves the point without an event.
manifest::SnapshotEntry Point(std::string trigger, std::string at, std::string version,
                              std::vector<manifest::Reason> reasons, std::string consistency,
                              std::string health = "healthy") {
  manifest::SnapshotEntry e;
  e.member = manifest::SnapshotMember("photos", trigger, test::At(at));
  e.meta.app = "photos";
  e.meta.trigger = trigger;
  e.meta.consistency = consistency;
  e.meta.manifest = version.empty() ? "not a manifest" : ManifestText(version);
  if (!reasons.empty()) e.meta.event = manifest::Event{test::At(at), reasons};
  e.meta.health = health;
  return e;
}

// Berlin is one hour ahead of UTC in early March, so its day turns at 23:00Z: 22:59Z on the 9th is
// still yesterday there, and one minute later is today at 00:00.
TEST(WhenWords, AroundMidnightInTheHouseholdsZone) {
  const tz::Location berlin = *tz::LoadLocation("Europe/Berlin");
  const base::Time now = test::At("2026-03-10T12:00:00Z");  // 13:00 in Berlin
  struct Case {
    std::string at, want;
  } cases[] = {
      {"2026-03-09T22:59:00Z", "Yesterday at 23:59"},
      {"2026-03-09T23:00:00Z", "Today at 00:00"},
      {"2026-03-10T22:59:59Z", "Today at 23:59"},
      {"2026-03-10T23:00:00Z", "Wed 11 Mar, 00:00"},  // tomorrow
      {"2026-03-08T22:59:00Z", "Sun 8 Mar, 23:59"},   // two days ago
  };
  for (const Case& c : cases) EXPECT_EQ(WhenWords(test::At(c.at), now, berlin), c.want) << c.at;
  EXPECT_EQ(MomentWords(test::At("2024-03-05T01:14:09Z"), berlin), "Tue 5 Mar 2024, 02:14:09");
}

TEST(AppOfPath, OnlyOneNameAfterTheSection) {
  EXPECT_EQ(AppOfPath("/apps/home-assistant"), "home-assistant");
  EXPECT_EQ(AppOfPath("/apps/"), "");
  EXPECT_EQ(AppOfPath("/apps/files/x"), "");
  EXPECT_EQ(AppOfPath("/apps"), "");
}

// The two points tell one story: 1.0 was saved before the update to 2.0, then 2.0 started
// unhealthy. The expected rows, banner and versions all follow from these entries.
class HistoryTest : public ::testing::Test {
 protected:
  HistoryTest() {
    d.Installed({"photos"});
    cookie = d.SignIn();
    // Oldest first here; the card shows them newest first.
    entries = {
        Point("app-update-before", "2026-03-08T10:00:00Z", "1.0", {{"update", "Updated to 2.0"}},
              "quiesced"),
        Point("start", "2026-03-09T11:00:00Z", "2.0", {{"unhealthy", ""}}, "crash", "unhealthy"),
    };
    Answer();
  }
  // The detail is encoded once and captured by value, so a test that changes entries or the
  // handler must call this again.
  void Answer() {
    const std::string detail = *base::EncodeJson(entries);
    d.port.SetAnswer([detail](const base::Context&, const api::Directive& dir) {
      if (dir.kind == "app-members") {
        return base::Result<api::DirectiveOutcome>(api::Done(dir.id, detail));
      }
      // Other directives succeed with an empty detail.
      return base::Result<api::DirectiveOutcome>(api::Done(dir.id));
    });
  }
  test::TestDashboard d;
  std::string cookie;
  std::vector<manifest::SnapshotEntry> entries;
};

TEST_F(HistoryTest, RowsNewestFirstWithTheBannerOnTheChangeThatBrokeIt) {
  HistoryView view = History(d.app, base::Context::Background(), "photos");
  ASSERT_EQ(view.error, "");
  EXPECT_EQ(view.title, "Photos");
  // The newer point, of 9 March, carries the manifest of 2.0, so that counts as the running
  // version.
  EXPECT_EQ(view.version, "2.0");
  EXPECT_EQ(view.on_disk, "2.50 GB");
  ASSERT_EQ(view.rows.size(), 2u);
  // The unhealthy reason has no text of its own, so the row falls back on its caption for the
  // words an undo posts.
  EXPECT_EQ(view.rows[0].what, "");
  EXPECT_EQ(view.rows[0].caption, "photos failed to start cleanly after this change.");
  EXPECT_EQ(view.rows[0].Posted(), view.rows[0].caption);
  EXPECT_EQ(view.rows[0].note, "taken while the app was running");
  EXPECT_EQ(view.rows[0].when, "Today at 11:00");
  EXPECT_TRUE(view.rows[0].offer);
  EXPECT_EQ(view.rows[1].what, "Updated to 2.0");
  // A quiesced point needs no warning, unlike the crash one above.
  EXPECT_EQ(view.rows[1].note, "");
  EXPECT_EQ(view.rows[1].version, "1.0");
  // The point's 1.0 differs from the running 2.0.
  EXPECT_TRUE(view.rows[1].moves_code);
  EXPECT_EQ(view.rows[1].back, "Sun 8 Mar 2026, 10:00:00");
  ASSERT_TRUE(view.banner);
  EXPECT_EQ(view.banner->point, view.rows[0].point);

  const std::string page = d.Get("/apps/photos", cookie).body;
  EXPECT_THAT(page, HasSubstr("Photos is not working"));
  EXPECT_THAT(page, HasSubstr("also goes back to 1.0"));
  EXPECT_THAT(page, HasSubstr(R"(hx-get="/f/storage?app=photos" hx-trigger="load")"));
  EXPECT_THAT(page, HasSubstr("Its image takes 2.50 GB of this machine"));
  EXPECT_EQ(d.Get("/apps/unknown", cookie).status, 404);
  EXPECT_EQ(d.Get("/apps/photos/x", cookie).status, 404);
  // Without the cookie the same page is refused.
  EXPECT_EQ(d.Get("/apps/photos").status, 401);
}

TEST_F(HistoryTest, AnUnreadableHistoryIsSaidOnTheCardAndRefusedByTheConfirmation) {
  d.port.SetAnswer([](const base::Context&, const api::Directive& dir) {
    // This is valid JSON but an object where a list of entries is expected, so decoding fails
    // although the directive was done.
    return base::Result<api::DirectiveOutcome>(api::Done(dir.id, "{}"));
  });
  HistoryView view = History(d.app, base::Context::Background(), "photos");
  EXPECT_THAT(view.error, HasSubstr("the machine's answer did not parse: json: cannot unmarshal"));
  http::Response r = d.Post("/undo", "point=" + entries[0].member, cookie);
  EXPECT_EQ(r.status, 502);
  EXPECT_THAT(r.body, HasSubstr("could not read this app's history: the machine's answer"));
  // This name fails to parse, so it is refused before the unreadable history comes into play.
  EXPECT_EQ(d.Post("/undo", "point=photos-sometime", cookie).body,
            "that is not a point this machine took\n");
}

TEST_F(HistoryTest, AnUndoIsConfirmedThenRunsInTheBackgroundAndIsToldOnce) {
  // The posted words differ from the row's on purpose: the confirmation must show "Updated to 2.0"
  // from the history.
  http::Response r = d.Post("/undo", "point=" + entries[0].member + "&what=ignored", cookie);
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("Updated to 2.0, and everything after it."));
  EXPECT_THAT(r.body, HasSubstr("Photos goes back to how it was at Sun 8 Mar 2026, 10:00:00. "
                                "This also moves the app from 2.0 back to 1.0."));
  EXPECT_THAT(r.body, Not(HasSubstr("That moment was")));
  // This name is well formed and parses, but no row has it, which leads to the other refusal.
  EXPECT_EQ(d.Post("/undo",
                   "point=" + manifest::SnapshotMember("photos", "start",
                                                       test::At("2020-01-01T00:00:00Z")),
                   cookie)
                .body,
            "that point is no longer on this machine\n");

  // The promise holds the restore open, so the second post and the card are checked while the undo
  // is certainly running. The shared future can be copied into the handler, which a plain one
  // could not.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const std::string detail = *base::EncodeJson(entries);
  d.port.SetAnswer([&, released, detail](const base::Context&, const api::Directive& dir) {
    if (dir.kind == "app-restore") {
      released.wait();
      return base::Result<api::DirectiveOutcome>(api::Done(dir.id));
    }
    return base::Result<api::DirectiveOutcome>(api::Done(dir.id, detail));
  });
  const std::string confirm = "point=" + entries[0].member + "&what=Updated+to+2.0&confirm=yes";
  r = d.Post("/undo", confirm, cookie);
  // The redirect arrives while the restore is still blocked, which shows that the request does not
  // wait for it.
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header.Get("Location"), "/apps/photos");
  d.Post("/undo", confirm, cookie);  // while it runs: nothing more is sent
  http::Response card = d.Get("/f/history?app=photos", cookie);
  EXPECT_EQ(card.status, 200);
  EXPECT_THAT(card.body, HasSubstr("Undoing Updated to 2.0… the app stops for it"));
  EXPECT_THAT(card.body, HasSubstr("Started at 12:00."));
  // The release must come before the wait, or the task would never finish and Wait would hang.
  release.set_value();
  d.app.tasks.Wait();
  int restores = 0;
  for (const api::Directive& dir : d.port.Sent()) {
    if (dir.kind == "app-restore") {
      ++restores;
      EXPECT_EQ(dir.payload, entries[0].member);
    }
  }
  // Two confirmations were posted, but the second found a record not yet done and started nothing.
  EXPECT_EQ(restores, 1);
  EXPECT_THAT(d.logs.Lines(), Contains(HasSubstr("dashboard: undo photos to " + entries[0].member +
                                                 ": outcome={ID:")));
  // Its success is told once: the next card has no record and no longer polls.
  EXPECT_EQ(d.Get("/f/history?app=photos", cookie).status, 204);
  // The map is read under its mutex, as the handlers do.
  std::lock_guard lock(d.app.mu);
  EXPECT_TRUE(d.app.restores.empty());
}

TEST_F(HistoryTest, AFailedUndoStaysOnTheCard) {
  d.port.SetAnswer([](const base::Context&, const api::Directive& dir) {
    return base::Result<api::DirectiveOutcome>(api::Failed(dir.id, "the point is gone"));
  });
  d.Post("/undo", "point=" + entries[0].member + "&confirm=yes", cookie);
  d.app.tasks.Wait();
  // The failing handler would also fail app-members, so the normal answer is put back before the
  // history is read.
  Answer();
  // The second pass is the point: reading the card must not remove a failed record, as it does a
  // successful one.
  for (int i = 0; i < 2; ++i) {
    HistoryView view = History(d.app, base::Context::Background(), "photos");
    ASSERT_TRUE(view.op);
    EXPECT_TRUE(view.op->failed);
    EXPECT_EQ(view.op->detail, "the point is gone");
    EXPECT_FALSE(view.refresh);
  }
}

}  // namespace
}  // namespace pelmor::dashboard
