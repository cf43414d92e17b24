/*
 * Checks the alert views first through AlertsState and then through the rendered pages. Each test
 * writes its own alerts file, and where silence matters also a contact stamp with a chosen age.
 * The fixture points the app at both files in a test folder, and ages are counted from the
 * dashboard's fixed now, so the expected times are exact.
 */
#include "dashboard/alerts.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "dashboard/test_support.h"

namespace pelmor::dashboard {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The title and body are derived from the key, so a test need only name the key. The time must
// parse, since the result is dereferenced unchecked.
notify::Record Rec(std::string key, std::string kind, std::string severity, std::string_view at,
                   bool dismissed = false) {
  notify::Record r;
  r.key = std::move(key);
  r.kind = std::move(kind);
  r.severity = std::move(severity);
  r.title = "Pelmor: " + r.key;
  r.body = "About " + r.key + ".";
  r.at = *base::ParseRFC3339WithOffset(at);
  r.dismissed = dismissed;
  return r;
}

class AlertsTest : public ::testing::Test {
 protected:
  // The paths are set before any file exists, so a test that writes nothing sees both as missing.
  AlertsTest() {
    d.app.alerts_path = d.dir.Path("alerts.json");
    d.app.host_contact_path = d.dir.Path("host-contact");
  }
  void Write(const std::vector<notify::Record>& records) {
    d.dir.WriteFile("alerts.json", *base::EncodeJson(records));
  }
  // The stamp, last touched `age` before the dashboard's now.
  void Stamp(base::Duration age) {
    d.dir.WriteFile("host-contact", "");
    // The age lives in the file's modification time and not in its content, so the file is written
    // first and its time set afterwards.
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>((d.now - age).time_since_epoch())
            .count();
    // Splits the count into whole seconds and the remaining nanoseconds; 1500000000 becomes 1 and
    // 500000000. The two entries are the access and modification times.
    const timespec times[2] = {{ns / 1000000000, ns % 1000000000},
                               {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, d.app.host_contact_path.c_str(), times, 0), 0);
  }
  static std::vector<std::string> Keys(const std::vector<AlertRow>& rows) {
    std::vector<std::string> keys;
    for (const AlertRow& r : rows) keys.push_back(r.key + "/" + r.title);
    return keys;
  }
  test::TestDashboard d;
};

// "disk" drops out because its last record is resolved, "clock" because it is only info, and
// "seen" because it was dismissed. The recent list keeps all six records, with "disk" in it twice.
TEST_F(AlertsTest, OnlyEachKeysLastRecordCounts) {
  Write({Rec("disk", "open", "warning", "2026-03-09T07:30:00+01:00"),
         Rec("clock", "open", "info", "2026-03-09T08:00:00Z"),
         Rec("app:x", "open", "critical", "2026-03-09T08:10:00Z"),
         Rec("disk", "resolved", "", "2026-03-09T09:00:00Z"),
         Rec("seen", "event", "critical", "2026-03-09T09:10:00Z", true),
         Rec("door", "event", "warning", "2026-03-09T09:20:00.5Z")});
  std::optional<AlertsView> view = AlertsState(d.app);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->unreachable, "");
  std::vector<std::string> attention;
  for (const AlertRow& r : view->attention) attention.push_back(r.key);
  EXPECT_THAT(attention, ElementsAre("app:x", "door"));
  std::vector<std::string> recent;
  for (const AlertRow& r : view->recent) recent.push_back(r.key);
  EXPECT_THAT(recent, ElementsAre("door", "seen", "disk", "app:x", "clock", "disk"));
  EXPECT_TRUE(view->recent[2].resolved);
  EXPECT_TRUE(view->recent[0].event);
  // The time goes back as stored, in its own offset; the words are the household's zone (UTC).
  EXPECT_EQ(view->recent[5].at, "2026-03-09T07:30:00+01:00");
  // 07:30 at +01:00 is 06:30 in UTC.
  EXPECT_EQ(view->recent[5].when, "9 Mar 06:30");
  EXPECT_EQ(view->recent[0].at, "2026-03-09T09:20:00.5Z");
}

TEST_F(AlertsTest, RecentHoldsTheTenNewest) {
  std::vector<notify::Record> records;
  // Minutes 00 to 14 give k0 to k14 in file order, so the ten newest run from k14 down to k5.
  for (int i = 0; i < 15; ++i) {
    records.push_back(
        Rec("k" + std::to_string(i), "event", "info", fmt::format("2026-03-09T08:{:02}:00Z", i)));
  }
  Write(records);
  std::optional<AlertsView> view = AlertsState(d.app);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->recent.size(), 10u);
  EXPECT_EQ(view->recent.front().key, "k14");
  EXPECT_EQ(view->recent.back().key, "k5");
  // Info events never ask for attention, however recent they are.
  EXPECT_TRUE(view->attention.empty());
}

TEST_F(AlertsTest, AStampOlderThanAMinuteHidesTheList) {
  Write({Rec("app:x", "open", "critical", "2026-03-09T08:10:00Z")});
  struct Case {
    base::Duration age;
    bool silent;
  };
  // The limit itself still counts as contact and one second more doesn't. The negative age is a
  // stamp five seconds in the future, which must not read as silence.
  for (const Case& c : {Case{std::chrono::seconds(60), false}, Case{std::chrono::seconds(61), true},
                        Case{std::chrono::seconds(-5), false}}) {
    Stamp(c.age);
    std::optional<AlertsView> view = AlertsState(d.app);
    ASSERT_TRUE(view);
    EXPECT_EQ(!view->unreachable.empty(), c.silent) << c.age.count();
    EXPECT_EQ(view->attention.empty(), c.silent) << c.age.count();
  }
  // Ninety minutes before the fixture's noon is 10:30.
  Stamp(std::chrono::minutes(90));
  EXPECT_EQ(AlertsState(d.app)->unreachable, "9 Mar 10:30");
}

TEST_F(AlertsTest, NoFileOrABrokenOneGivesNoView) {
  // No file has been written yet; the broken one below must give the same answer.
  EXPECT_FALSE(AlertsState(d.app));
  d.dir.WriteFile("alerts.json", "{not json");
  EXPECT_FALSE(AlertsState(d.app));
  // A missing stamp is not silence.
  Write({});
  ASSERT_TRUE(AlertsState(d.app));
  // An empty list is a view with no rows, unlike the missing view above.
  EXPECT_TRUE(AlertsState(d.app)->recent.empty());
}

TEST_F(AlertsTest, TheActivityPageListsRecentAndTheTileNeedsAttention) {
  const std::string cookie = d.SignIn();
  // With no alerts file the page falls back to its empty text instead of failing.
  EXPECT_THAT(d.Get("/activity", cookie).body,
              HasSubstr("Nothing yet. What Pelmor notices and does on this machine appears here."));
  Write({Rec("disk", "open", "critical", "2026-03-09T07:30:00Z"),
         Rec("clock", "resolved", "", "2026-03-09T08:00:00Z"),
         Rec("note", "event", "info", "2026-03-09T08:05:00Z"),
         Rec("door", "event", "warning", "2026-03-09T08:10:00Z")});
  // Both pages must show the same attention card, including the hidden time that the dismissal
  // form sends back.
  for (const char* path : {"/activity", "/"}) {
    const std::string page = d.Get(path, cookie).body;
    EXPECT_THAT(page, HasSubstr("Needs attention")) << path;
    EXPECT_THAT(page, HasSubstr(R"(<li id="alert-disk">)")) << path;
    EXPECT_THAT(page, HasSubstr("since 9 Mar 07:30")) << path;
    EXPECT_THAT(page, Not(HasSubstr("since 9 Mar 08:10"))) << "an event has no since: " << path;
    EXPECT_THAT(page, HasSubstr(R"(<input type="hidden" name="at" value="2026-03-09T07:30:00Z">)"))
        << path;
    // Cuts the page from the start of the tiles to the heading; a "card" in between would mean
    // another tile comes first.
    const size_t tiles = page.find(R"(<div class="tiles">)");
    EXPECT_THAT(page.substr(tiles, page.find("Needs attention") - tiles), Not(HasSubstr("card")))
        << "the first tile: " << path;
  }
  const std::string activity = d.Get("/activity", cookie).body;
  EXPECT_THAT(activity, HasSubstr("<title>Pelmor — Activity</title>"));
  EXPECT_THAT(activity,
              HasSubstr(R"(<span class="badge" data-variant="secondary">resolved</span>)"));
  EXPECT_THAT(activity, HasSubstr(R"(data-variant="attention">critical</span>)"));
  // Info keeps its badge but not the attention variant.
  EXPECT_THAT(activity, Not(HasSubstr(R"(data-variant="attention">info</span>)")));
  EXPECT_THAT(activity, Not(HasSubstr("Nothing yet.")));

  // The alerts file is unchanged, so only the old stamp can hide the list. Noon less 61 seconds is
  // 11:58:59, shown as 11:58.
  Stamp(std::chrono::seconds(61));
  const std::string silent = d.Get("/", cookie).body;
  EXPECT_THAT(silent, HasSubstr("Pelmor is not answering"));
  EXPECT_THAT(silent, HasSubstr("has not been heard from since 9 Mar 11:58"));
  EXPECT_THAT(silent, Not(HasSubstr("Needs attention")));
  // A silent view has no recent rows, so this page shows its empty text again.
  EXPECT_THAT(d.Get("/activity", cookie).body, HasSubstr("Nothing yet."));
}

}  // namespace
}  // namespace pelmor::dashboard
