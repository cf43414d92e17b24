/*
 * Drives the backup card, the details page and the two-step restore through a test dashboard whose
 * host is a fake port. Record writes the local backup record and Answer scripts the host's
 * replies, so a test can set the nights and the listing apart from each other. Pages are then
 * fetched or posted with a signed-in cookie. What the port was sent matters as much as the text:
 * refused input must reach no host, and a doubled confirmation must reach it once.
 */
#include "dashboard/backups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "base/rfc3339.h"
#include "dashboard/care_test_support.h"
#include "testing/fake_admin_port.h"

namespace pelmor::dashboard {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const test::Headers kFromPage = test::FromPage("/backup");

BackupListing Listing(std::string id, std::string_view at, bool own,
                      std::vector<BackupApp> apps = {}) {
  BackupListing b;
  b.id = std::move(id);
  b.at = *base::ParseRFC3339WithOffset(at);
  b.own = own;
  b.apps = std::move(apps);
  return b;
}

// Every app is taken at 01:59, a minute before the backups at 02:00, so the tests can tell the
// app's time from the backup's.
BackupApp Held(std::string name, std::string version) {
  return BackupApp{std::move(name), std::move(version),
                   *base::ParseRFC3339WithOffset("2026-03-08T01:59:00Z")};
}

BackupRun Night(std::string_view at, std::string snapshot, int64_t added, std::string error = "") {
  BackupRun n;
  n.at = *base::ParseRFC3339WithOffset(at);
  n.snapshot = std::move(snapshot);
  n.bytes_added = added;
  n.error = std::move(error);
  return n;
}

// The dashboard keeps a pointer to the port, so `port` is declared before `d` and destroyed after
// it.
class BackupsTest : public ::testing::Test {
 protected:
  BackupsTest() {
    d.app.port = &port;
    test::PlaceCareFiles(d);
    d.Installed({"mealie"});
    cookie = d.SignIn();
  }
  // Nights are given newest first, the order the card's code and RunEnded rely on.
  void Record(std::vector<BackupRun> nights) {
    Backup b;
    b.folder = "/backups";
    b.on = true;
    b.nights = std::move(nights);
    d.dir.WriteFile("backup.json", *base::EncodeJson(b));
  }
  // The host answers backup-list with `list` and the history with `members`.
  void Answer(std::vector<BackupListing> list, std::string members = "[]") {
    // The listing is encoded up front and captured by value, because the scripted answer is used
    // after this call has returned. Kinds other than the listing and the history, restores
    // included, get "restored".
    const std::string text = *base::EncodeJson(list);
    port.SetAnswer([text, members](const base::Context&, const api::Directive& dir) {
      if (dir.kind == "backup-list")
        return base::Result<api::DirectiveOutcome>(api::Done(dir.id, text));
      if (dir.kind == "app-members")
        return base::Result<api::DirectiveOutcome>(api::Done(dir.id, members));
      return base::Result<api::DirectiveOutcome>(api::Done(dir.id, "restored"));
    });
  }
  // Flattens a row to "id/added", with "night:" and the error in place of a missing id and
  // "/earlier" for another install's backup. A row with no size therefore keeps its slash, as in
  // "0123abcd//earlier".
  std::vector<std::string> Ids(const BackupsCardView& card) {
    std::vector<std::string> ids;
    for (const BackupRowView& r : card.rows) {
      ids.push_back((r.id.empty() ? "night:" + r.error : r.id) + "/" + r.added +
                    (r.earlier ? "/earlier" : ""));
    }
    return ids;
  }
  testing::FakeAdminPort port;
  test::TestDashboard d;
  std::string cookie;
};

// The two own backups cover both directions of the id match: one night holds the longer id, the
// other the shorter. The failure of 6 Mar is older than the newest backup and must be missing
// while there is a listing.
TEST_F(BackupsTest, TheCardListsFailedNightsSinceTheNewestAndMatchesIdsBothWays) {
  Record({Night("2026-03-09T02:00:00Z", "", 0, "the folder went away"),
          Night("2026-03-08T02:00:00Z", "abcd1234ef567890", 3 * 1048576),
          Night("2026-03-07T02:00:00Z", "99887766", 2048),
          Night("2026-03-06T02:00:00Z", "", 0, "too old to show")});
  Answer({Listing("abcd1234", "2026-03-08T02:00:00Z", true),
          Listing("9988776655443322", "2026-03-07T02:00:00Z", true),
          Listing("0123abcd", "2026-03-01T02:00:00Z", false)});
  const BackupsCardView card = BackupsCard(base::Context::Background(), d.app);
  EXPECT_EQ(card.error, "");
  EXPECT_THAT(Ids(card), ::testing::ElementsAre("night:the folder went away/", "abcd1234/3 MB",
                                                "9988776655443322/2 kB", "0123abcd//earlier"));
  EXPECT_EQ(card.rows[1].when, "Sun 8 Mar, 02:00");

  // With nothing listed, every failed night shows.
  Answer({});
  // Two of the four recorded nights carry an error; the successful ones add no row of their own.
  EXPECT_EQ(BackupsCard(base::Context::Background(), d.app).rows.size(), 2u);
  const std::string page = d.Get("/backup?list", cookie).body;
  EXPECT_THAT(page, HasSubstr("did not finish: too old to show"));
  EXPECT_THAT(page, HasSubstr("Pelmor keeps the backups of the last 2 days and 1 weekly."));

  // A request that is done but holds broken JSON must show as an error, not as an empty folder.
  port.SetAnswer([](const base::Context&, const api::Directive& dir) {
    return base::Result<api::DirectiveOutcome>(api::Done(dir.id, "{"));
  });
  const std::string broken = d.Get("/f/backups", cookie).body;
  EXPECT_THAT(broken,
              HasSubstr("The backups could not be read: the machine&apos;s answer did not parse"));
  EXPECT_THAT(broken, Not(HasSubstr("Pelmor keeps")));

  // An empty record and an empty listing together give the empty-folder line, with no failed night
  // to show in its place.
  Record({});
  Answer({});
  EXPECT_THAT(d.Get("/f/backups", cookie).body, HasSubstr("The folder holds no backup yet."));
}

TEST_F(BackupsTest, ABackupsPageNamesItsAppsAndRefusesOtherIds) {
  Answer({Listing("abcd1234", "2026-03-08T02:00:00Z", false,
                  {Held("mealie", "1.2.0"), Held("vaultwarden", "")})});
  // In turn: upper-case digits, seven digits, an extra path segment, and 65 digits, one over the
  // limit.
  for (const std::string& bad :
       {std::string("/backup/ABCD1234"), std::string("/backup/abcd123"),
        std::string("/backup/abcd1234/x"), "/backup/" + std::string(65, 'a')}) {
    http::Response r = d.Get(bad, cookie);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body, "404 page not found\n") << bad;
  }
  // Checked before any well-formed id is used, since that does ask the host for the listing.
  EXPECT_THAT(port.Sent(), IsEmpty());
  // Well formed but not listed, so it gets its own message. The blank line at the end is
  // PlainError's newline added to the one in the text.
  EXPECT_EQ(d.Get("/backup/abcd1235", cookie).body, "that backup is no longer in the folder\n\n");
  const std::string page = d.Get("/backup/abcd1234", cookie).body;
  EXPECT_THAT(page, HasSubstr("Backup of Sun 8 Mar, 02:00"));
  EXPECT_THAT(page, HasSubstr("Made by an earlier install.</p>"));
  EXPECT_THAT(page, HasSubstr("<td>Mealie 1.2.0</td>"));
  EXPECT_THAT(
      page,
      HasSubstr("Vaultwarden <span class=\"badge\" data-variant=\"outline\">not installed</span>"));
  EXPECT_THAT(
      page,
      HasSubstr(
          R"(<input type="hidden" name="backup" value="abcd1234"><input type="hidden" name="app" value="vaultwarden">)"));
}

// Whatever reaches the host names a backup and an app, or nothing is stored or sent.
TEST_F(BackupsTest, ARestoreNeedsABackupsIdAndAnAppsName) {
  // Covers a missing value, an option in place of an id, a trailing space (the "+" decodes to
  // one), a path, an upper-case name and a name with a space. The last body has no confirm field,
  // which shows that the names are checked before the confirmation page too.
  for (const char* body :
       {"backup=&app=mealie&confirm=yes", "backup=abcd1234&app=&confirm=yes",
        "backup=--password-file%3D%2Fetc%2Fshadow&app=mealie&confirm=yes",
        "backup=abcd1234+&app=mealie&confirm=yes", "backup=abcd1234&app=..%2Fetc&confirm=yes",
        "backup=abcd1234&app=Mealie&confirm=yes", "backup=abcd1234&app=mealie+2"}) {
    http::Response r = d.Post("/backup/restore", body, cookie, kFromPage);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "a backup and an app are needed\n\n") << body;
  }
  EXPECT_THAT(port.Sent(), IsEmpty());
  // Even a confirmed body must leave no entry, or the card would show a restore that never ends.
  std::lock_guard lock(d.app.mu);
  EXPECT_THAT(d.app.restores, IsEmpty());
}

// Follows one restore from confirmation to its single success notice. The history names a mealie
// start at 1.3.0 while the backup holds 1.2.0; vaultwarden is in the backup but not installed.
TEST_F(BackupsTest, TheConfirmationSaysWhatMovesAndTheCardFollowsTheRestore) {
  Answer(
      {Listing("abcd1234", "2026-03-08T02:00:00Z", true,
               {Held("mealie", "1.2.0"), Held("vaultwarden", "1.30")})},
      R"([{"member":"mealie-start-20260309T100000Z","meta":{"manifest":"name: mealie\nversion: 1.3.0\n"}}])");
  EXPECT_EQ(d.Post("/backup/restore", "backup=abcd1234&app=nextcloud", cookie, kFromPage).body,
            "that backup no longer holds that app\n\n");
  std::string page =
      d.Post("/backup/restore", "backup=abcd1234&app=vaultwarden", cookie, kFromPage).body;
  EXPECT_THAT(page, HasSubstr("Vaultwarden is not installed on this machine. Restoring installs "
                              "Vaultwarden 1.30 with its data from Sun 8 Mar, 01:59."));
  // Only nextcloud and vaultwarden have been posted so far, and neither is installed, so the
  // history must not have been asked for.
  for (const api::Directive& sent : port.Sent()) EXPECT_NE(sent.kind, "app-members");
  page = d.Post("/backup/restore", "backup=abcd1234&app=mealie", cookie, kFromPage).body;
  EXPECT_THAT(page, HasSubstr("Mealie goes back to how it was at Sun 8 Mar, 01:59."));
  // The page carries the backup's time in a hidden field, which the second post returns and the
  // card later shows as the restore's source.
  EXPECT_THAT(page, HasSubstr(R"(<input type="hidden" name="when" value="Sun 8 Mar, 02:00">)"));

  // The restore runs in the background while the card polls.
  std::promise<void> release;
  // A shared future can be copied into the scripted answer and waited on there, which keeps the
  // restore running until the test lets it end.
  std::shared_future<void> released = release.get_future().share();
  const std::string list = *base::EncodeJson(
      std::vector<BackupListing>{Listing("abcd1234", "2026-03-08T02:00:00Z", true)});
  port.SetAnswer([&, released, list](const base::Context&, const api::Directive& dir) {
    if (dir.kind == "backup-restore") {
      released.wait();
      return base::Result<api::DirectiveOutcome>(api::Done(dir.id, "restored"));
    }
    return base::Result<api::DirectiveOutcome>(api::Done(dir.id, list));
  });
  // Fixes the start time that the card shows as "since 12:34".
  d.now = test::At("2026-03-09T12:34:00Z");
  const std::string confirm = "backup=abcd1234&app=mealie&confirm=yes&when=Sun+8+Mar%2C+02%3A00";
  http::Response r = d.Post("/backup/restore", confirm, cookie, kFromPage);
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header.Get("Location"), "/backup");
  // A second confirmation while it runs sends nothing.
  d.Post("/backup/restore", confirm, cookie, kFromPage);
  std::string card = d.Get("/f/backups", cookie).body;
  EXPECT_THAT(card, HasSubstr("Restoring Mealie from the backup of Sun 8 Mar, 02:00… <span "
                              "class=\"note\">since 12:34</span>"));
  EXPECT_THAT(card, HasSubstr(R"(hx-trigger="every 5s")"));
  // While the restore runs the card has no backup rows, so no table is drawn.
  EXPECT_THAT(card, Not(HasSubstr("<table")));
  release.set_value();
  // The task ends on its own thread, so the test polls `done` under the lock for up to 500 × 10
  // ms, about five seconds, before it reads the final card.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(d.app.mu);
      if (d.app.restores["mealie"].done) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Two confirmed posts were made, yet exactly one restore may have been sent.
  int restores = 0;
  for (const api::Directive& sent : port.Sent()) {
    if (sent.kind != "backup-restore") continue;
    ++restores;
    EXPECT_EQ(sent.payload, R"({"app":"mealie","snapshot":"abcd1234"})");
  }
  EXPECT_EQ(restores, 1);
  card = d.Get("/f/backups", cookie).body;
  EXPECT_THAT(card, HasSubstr("Mealie is back as it was in the backup of Sun 8 Mar, 02:00."));
  EXPECT_THAT(card, HasSubstr("<table"));
  // The previous fetch showed the success and erased its entry, so this one has only the table.
  card = d.Get("/f/backups", cookie).body;
  EXPECT_THAT(card, Not(HasSubstr("is back as it was")));
  EXPECT_THAT(card, HasSubstr("<table"));
}

}  // namespace
}  // namespace pelmor::dashboard
