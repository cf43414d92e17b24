// The backup page and its acts over a scripted admin port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/rfc3339.h"
#include "dashboard/backup_acts.h"
#include "dashboard/backup_view.h"
#include "dashboard/care_test_support.h"
#include "testing/fake_admin_port.h"

namespace pelmor::dashboard {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// With these headers the answers that go back lead to "/backup", which the Location checks rely
// on.
const test::Headers kFromPage = test::FromPage("/backup");
// Letters, digits and dashes need no escaping in a form body or in JSON, so the tests join the key
// into both as it is.
constexpr char kKey[] = "abcd-efgh-ijkl-mnop-qrst-uvwx-yz01-2345";

// Wraps the outcome in the Result type that the port's callbacks return, so a lambda can end with
// this call and needs no return type of its own.
base::Result<api::DirectiveOutcome> Done(const api::Directive& d, std::string detail = "") {
  return api::Done(d.id, std::move(detail));
}

class BackupPageTest : public ::testing::Test {
 protected:
  BackupPageTest() {
    d.app.port = &port;
    test::PlaceCareFiles(d);
    // Kept short because some acts here wait it out: "off" is answered with done while the record
    // still says on, so the awaited view never comes.
    d.app.view_wait = std::chrono::milliseconds(400);
    d.Installed({"mealie"});  // the home page past its first choice
    cookie = d.SignIn();
  }
  // Replaces the whole record, as the host would; the next request reads the new one.
  void Write(const Backup& b) { d.dir.WriteFile("backup.json", *base::EncodeJson(b)); }
  static BackupRun Night(std::string_view at, int64_t added, std::string error = "") {
    BackupRun n;
    n.at = *base::ParseRFC3339WithOffset(at);
    n.bytes_added = added;
    // 3 GiB, which the home page shows as "3.0 GB".
    n.size = 3 * 1073741824LL;
    n.error = std::move(error);
    return n;
  }
  // A healthy record: one night without an error, 2 MiB added, no run in progress and no end
  // noted. The tests change a copy and write it again.
  Backup Record() {
    Backup b;
    b.folder = "C:\\Users\\home\\Backups";
    b.on = true;
    b.nights = {Night("2026-03-09T02:00:00Z", 2 * 1048576)};
    return b;
  }
  std::string Logged() const { return test::Logged(d); }
  // Declared before d and so destroyed after it, because d.app.port points here.
  testing::FakeAdminPort port;
  test::TestDashboard d;
  std::string cookie;
};

TEST_F(BackupPageTest, ThePageReadsTheRecordAndTheKey) {
  // No record has been written yet: the page still answers, while the schedule fragment has
  // nothing to show and is not found.
  EXPECT_THAT(d.Get("/backup", cookie).body,
              HasSubstr("The daily backup has not been set up by this host yet."));
  EXPECT_EQ(d.Get("/f/schedule", cookie).status, 404);
  Backup b = Record();
  // BackupState drops a previous folder equal to the current one, so the page must not speak of
  // earlier backups.
  b.previous = b.folder;
  Write(b);
  // The white space around the key must be trimmed, since the page is checked for the key directly
  // between its tags.
  d.dir.WriteFile("backup-key", std::string("\n ") + kKey + "\n");
  std::string page = d.Get("/backup", cookie).body;
  EXPECT_THAT(page, HasSubstr("Encrypted copies of your apps' data."));
  // The night began at 02:00 and the test clock stands ten hours later.
  EXPECT_THAT(page, HasSubstr("Last run: 10 hours ago."));
  EXPECT_THAT(page, HasSubstr(std::string(R"(<p class="key">)") + kKey + "</p>"));
  EXPECT_THAT(page, HasSubstr("Save your recovery key"));
  EXPECT_THAT(page, Not(HasSubstr("Your earlier backups"))) << "a previous equal to the folder";
  EXPECT_THAT(page, HasSubstr(R"(hx-get="/f/backups")"));
  // The page carries the key: nothing may keep it.
  EXPECT_EQ(d.Get("/backup", cookie).header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(d.Get("/", cookie).header.Get("Cache-Control"), "no-store");
  EXPECT_THAT(d.Get("/", cookie).body, HasSubstr(R"(id="key-step")"));
  EXPECT_THAT(d.Get("/", cookie).body,
              HasSubstr("Last backup Mon 9 Mar, 02:00 · 2 MB new · the folder holds 3.0 GB"));

  // An empty file is enough: the view asks whether the marker exists and does not read it. The
  // page then changes its wording and the home page drops the key step.
  d.dir.WriteFile("backup-key-saved", "");
  page = d.Get("/backup", cookie).body;
  EXPECT_THAT(page, HasSubstr("Saved, you said."));
  EXPECT_THAT(d.Get("/", cookie).body, Not(HasSubstr(R"(id="key-step")")));

  // Put at the front because the view takes the first night as the last run. The earlier good
  // night behind it must not hide the failure.
  b.nights.insert(b.nights.begin(), Night("2026-03-09T11:00:00Z", 0, "the disk is full"));
  // Index 0 is now the failed night; its flag is what brings up the form for adopting another key.
  b.nights[0].wrong_key = true;
  b.on = true;
  b.previous = "D:\\Old";
  Write(b);
  page = d.Get("/backup", cookie).body;
  EXPECT_THAT(page, HasSubstr(R"(<span class="bad">Last run: 1 hour ago, did not finish.</span>)"));
  EXPECT_THAT(page, HasSubstr(R"(id="backup-adopt")"));
  EXPECT_THAT(page, HasSubstr("Your earlier backups are still in <code>D:\\Old</code>"));
}

TEST_F(BackupPageTest, BackUpNowShowsTheRunUntilANewEndThenTellsItOnce) {
  Backup b = Record();
  // This end is already there when the run is asked for. BackUpNow remembers its start, 02:00, and
  // an end with that same start is not taken for the new run's.
  b.ended = BackupEnd{b.nights[0].at, false, "earlier"};
  Write(b);
  // The record has no running time yet, so "since 12:34" below can come only from the moment of
  // asking.
  d.now = test::At("2026-03-09T12:34:00Z");
  http::Response r = d.Post("/backup/now", "", cookie, kFromPage);
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header.Get("Location"), "/backup");
  ASSERT_EQ(port.Sent().size(), 1u);
  EXPECT_EQ(port.Sent()[0].kind, "backup-now");
  EXPECT_EQ(port.Sent()[0].payload, "start");
  EXPECT_THAT(
      Logged(),
      HasSubstr("dashboard: back up now: outcome={ID:fake-1 State:done Detail:} err=<nil>"));

  // The earlier end is not this run's.
  std::string page = d.Get("/backup", cookie).body;
  EXPECT_THAT(page, HasSubstr("Backing up… <span class=\"note\">since 12:34</span>"));
  EXPECT_THAT(page, Not(HasSubstr("Done: ")));
  EXPECT_THAT(page, Not(HasSubstr("Back up now")));
  http::Response fragment = d.Get("/f/schedule", cookie);
  EXPECT_EQ(fragment.status, 200);
  EXPECT_THAT(fragment.body, HasSubstr(R"(hx-trigger="every 5s")"));

  // Once the host reports its own start, that time wins over the moment of asking: 12:35 replaces
  // 12:34.
  b.running = base::OffsetTime{test::At("2026-03-09T12:35:00Z"), 0};
  Write(b);
  EXPECT_THAT(d.Get("/f/schedule", cookie).body, HasSubstr("since 12:35"));

  b.running.reset();
  b.nights.insert(b.nights.begin(), Night("2026-03-09T12:35:00Z", 7 * 1024));
  // The new end started at 12:35 and not at 02:00, so it belongs to the run asked for. Its night
  // added 7 × 1024 bytes, hence "7 kB".
  b.ended = BackupEnd{b.nights[0].at, false, "done"};
  Write(b);
  // The fragment sends the browser to reload but does not use up the message: the page read after
  // it still says "Done".
  fragment = d.Get("/f/schedule", cookie);
  EXPECT_EQ(fragment.status, 204);
  EXPECT_EQ(fragment.header.Get("HX-Refresh"), "true");
  EXPECT_THAT(d.Get("/backup", cookie).body, HasSubstr(R"(<p class="ok">Done: 7 kB added.</p>)"));
  // The first page read told the end and cleared it, so the second must be silent.
  EXPECT_THAT(d.Get("/backup", cookie).body, Not(HasSubstr("Done: 7 kB added.")));
}

TEST_F(BackupPageTest, SettingsAreRefusedBeforeSendingOrSentAndWaitedFor) {
  struct Refusal {
    const char* word;
    const char* body;
    int status;
    const char* text;
  };
  // There is no record at this point, so "on" fails for want of a view. The "+" in the adopt body
  // is a space, and "never" matches no setting.
  for (const Refusal& c :
       {Refusal{"on", "", 409, "this machine has not said where its backups go\n"},
        Refusal{"adopt", "key=+", 400, "the backup's key is needed\n"},
        Refusal{"never", "", 404, "404 page not found"}}) {
    http::Response r = d.Post(std::string("/backup/") + c.word, c.body, cookie, kFromPage);
    EXPECT_EQ(r.status, c.status) << c.word;
    EXPECT_THAT(r.body, HasSubstr(c.text)) << c.word;
  }
  Backup b = Record();
  // A record that names no folder must be refused just like a missing record.
  b.folder = "";
  Write(b);
  EXPECT_EQ(d.Post("/backup/on", "", cookie, kFromPage).status, 409);
  // The four refusals above were decided before the port was reached.
  EXPECT_THAT(port.Sent(), IsEmpty());

  Write(Record());
  port.SetAnswer([this](const base::Context&, const api::Directive& dir) {
    // Written before the answer goes back, so the wait for key_saved can end at its first look.
    d.dir.WriteFile("backup-key-saved", "");  // the host records it; the marker appears
    return Done(dir);
  });
  http::Response r = d.Post("/backup/saved", "", cookie, kFromPage);
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header.Get("Location"), "/backup");
  EXPECT_EQ(port.Sent().back().kind, "config-set");
  EXPECT_EQ(port.Sent().back().payload, R"({"key":"backup-key-saved","value":"yes"})");
  // The record goes on saying on, so the wait runs out after view_wait. That is not an error: the
  // browser is sent back all the same.
  d.Post("/backup/off", "", cookie, kFromPage);
  EXPECT_EQ(port.Sent().back().payload, R"({"key":"backup-dir","value":""})");
  d.Post("/backup/on", "", cookie, kFromPage);
  EXPECT_EQ(port.Sent().back().payload,
            R"({"key":"backup-dir","value":"C:\\Users\\home\\Backups"})");
  // The plus signs decode to spaces on both sides of the key, and the payload must carry the key
  // without them.
  d.Post("/backup/adopt", std::string("key=+") + kKey + "+", cookie, kFromPage);
  EXPECT_EQ(port.Sent().back().payload,
            std::string(R"({"key":"backup-adopt","value":")") + kKey + "\"}");

  port.SetAnswer([](const base::Context&, const api::Directive& dir) {
    return base::Result<api::DirectiveOutcome>(api::Failed(dir.id, "the folder is not there"));
  });
  d.Post("/backup/off", "", cookie, kFromPage);
  // The id fake-5 counts the directives sent: saved, off, on, adopt and this one. The refused
  // posts took no number.
  EXPECT_THAT(Logged(), HasSubstr("dashboard: backup off: outcome={ID:fake-5 State:failed "
                                  "Detail:the folder is not there} err=<nil>"));
  std::string page = d.Get("/backup", cookie).body;
  EXPECT_THAT(page, HasSubstr("<h2>Not done</h2><section><p>the folder is not there</p>"));
  // Without a script the port answers done. RecordAsked then stores an empty sentence, which takes
  // the earlier failure off the page.
  port.SetAnswer(nullptr);
  d.Post("/backup/off", "", cookie, kFromPage);
  EXPECT_THAT(d.Get("/backup", cookie).body, Not(HasSubstr("Not done")));
}

TEST_F(BackupPageTest, TheFolderCheckSaysWhatTheFolderHolds) {
  Write(Record());
  // Three plus signs are three spaces, so the folder is empty after trimming.
  EXPECT_EQ(d.Get("/backup/folder?folder=+++", cookie).status, 400);
  EXPECT_THAT(d.Get("/backup/folder?folder=", cookie).body, HasSubstr("a folder is needed\n"));
  EXPECT_THAT(port.Sent(), IsEmpty());

  port.SetAnswer([](const base::Context&, const api::Directive& dir) {
    return Done(
        dir,
        R"({"folder":"E:\\B","own":1,"earlier":2,"newest":"2026-03-08T02:00:00Z","previous":"C:\\Old"})");
  });
  // The query decodes to E:\B with a space on each side; the payload below shows it trimmed.
  http::Response r = d.Get("/backup/folder?folder=+E%3A%5CB+", cookie);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(port.Sent().back().kind, "backup-folder");
  // A check without a key sends the folder alone: the empty key and the false confirm are left out
  // of the JSON.
  EXPECT_EQ(port.Sent().back().payload, R"({"folder":"E:\\B"})");
  EXPECT_THAT(r.body, HasSubstr("Change the backup folder?"));
  // The apostrophe is escaped by the template. The two counts, 1 and 2, end up in separate
  // sentences.
  EXPECT_THAT(r.body, HasSubstr("E:\\B holds 1 of this household&apos;s backups, the newest from "
                                "Sun 8 Mar, 02:00; Pelmor continues them. It also holds 2 from "
                                "an earlier install, kept as they are."));
  EXPECT_THAT(r.body, HasSubstr("Backups already in C:\\Old stay where they are."));
  EXPECT_THAT(r.body, HasSubstr(R"(id="backup-folder-confirm")"));
  EXPECT_THAT(
      Logged(),
      HasSubstr(R"(dashboard: backup folder "E:\\B" (confirm false): state=done err=<nil>)"));

  struct Case {
    std::string detail;
    std::string state;
    const char* shown;
  };
  // Two roads to the same refusal: an answer that is done but unreadable gets a fixed sentence,
  // while a failed one shows the host's own detail.
  for (const Case& c :
       {Case{"not json", "done", "the machine&apos;s answer did not parse"},
        Case{"that folder holds other files", "failed", "that folder holds other files"}}) {
    // The case is captured by copy because the port keeps the callback after this turn of the loop
    // has ended.
    port.SetAnswer([c](const base::Context&, const api::Directive& dir) {
      return base::Result<api::DirectiveOutcome>(api::DirectiveOutcome{dir.id, c.state, c.detail});
    });
    const std::string body = d.Get("/backup/folder?folder=E%3A%5CB", cookie).body;
    EXPECT_THAT(body, HasSubstr("That folder cannot be used")) << c.detail;
    EXPECT_THAT(body, HasSubstr(c.shown)) << c.detail;
  }
  // A check never changes the "Not done" line.
  EXPECT_THAT(d.Get("/backup", cookie).body, Not(HasSubstr("Not done")));
}

// The host may take minutes to list and adopt a folder: the dashboard waits for its answer,
// even when the browser has gone, and records it.
TEST_F(BackupPageTest, AnAdoptionAndAConfirmedMoveWaitForTheHostsAnswer) {
  Write(Record());
  std::vector<base::Duration> budgets;
  std::vector<bool> ended;
  port.SetAnswer([&](const base::Context& ctx, const api::Directive& dir) {
    // Ask puts a deadline on the context it submits with, so there is one to read; the difference
    // is the time still left.
    budgets.push_back(*ctx.Deadline() - std::chrono::steady_clock::now());
    ended.push_back(ctx.Done());
    // A failed answer skips the wait for the view, and its sentence can be looked for on the page
    // afterwards.
    return base::Result<api::DirectiveOutcome>(api::Failed(dir.id, "adopted too late"));
  });
  auto [gone, leave] = base::WithCancel(base::Context::Background());
  leave();  // the browser has left before the host answers
  for (const auto& [target, body] :
       {std::pair{"/backup/adopt", std::string("key=") + kKey},
        std::pair{"/backup/folder", std::string("folder=E%3A%5CB&key=") + kKey}}) {
    // Built by hand so that the cancelled context can be put on it; the host, origin, cookie and
    // content type then have to be set here too.
    http::Request request = http::Request::Make("POST", target, body);
    request.host = "pelmor.local";
    request.header.Set("Host", "pelmor.local");
    request.header.Set("Origin", "http://pelmor.local");
    request.header.Set("Cookie", cookie);
    request.header.Set("Content-Type", "application/x-www-form-urlencoded");
    request.context = gone;
    EXPECT_EQ(ServeHTTP(d.app, request).status, 303) << target;
  }
  // Both requests must have reached the port, or the entries read below would not be there.
  ASSERT_EQ(budgets.size(), 2u);
  for (size_t i = 0; i < budgets.size(); ++i) {
    // A little of the 12 minutes has passed when the callback runs, so the time left is checked as
    // a range.
    EXPECT_GT(budgets[i], std::chrono::minutes(11)) << i;
    EXPECT_LE(budgets[i], std::chrono::minutes(12)) << i;
    EXPECT_FALSE(ended[i]) << "the browser's leaving does not end the wait: " << i;
  }
  // Unlike the plain check, the confirmed move carries the key and "confirm":true.
  EXPECT_EQ(port.Sent()[1].payload,
            std::string(R"({"folder":"E:\\B","key":")") + kKey + R"(","confirm":true})");
  // The failure was recorded although the browser that asked had gone, so a later visit to the
  // page finds it.
  EXPECT_THAT(d.Get("/backup", cookie).body, HasSubstr("adopted too late"));

  // The other settings keep their 30 s.
  d.Post("/backup/off", "", cookie, kFromPage);
  // The same callback is still set, so this post added a third budget, which comes from the kind's
  // own wait.
  EXPECT_LE(budgets.back(), std::chrono::seconds(30));
}

}  // namespace
}  // namespace pelmor::dashboard
