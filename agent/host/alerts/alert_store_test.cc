/*
 * Exercises the alert store through a real JSON file: which alerts count as news, what the file
 * then holds, what reaches the push notifier, and how dismissals and guest copies work on top. The
 * fixture's Notify steps the fake clock by 1 ms before each alert and expects success, so its
 * records get distinct times. Tests that need an exact time or zone, or a push that fails, build
 * their own store or call the store directly. Results are read from three sides: the store's
 * snapshot, the file through ReadAlerts, and the list of alerts the push notifier received.
 */
#include "agent/host/alerts/alert_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/host/alerts/alert_store_test_fixture.h"
#include "base/rfc3339.h"
#include "base/tz/location.h"
#include "shared/atomicfile/atomicfile.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using notify::Alert;
using notify::Record;

// News depends on kind and title: an opening with the same title as the key's open record is
// dropped, while an event is recorded each time, even when it is identical to the last.
TEST_F(AlertStoreTest, RepeatsOfAnOpenConditionAreDropped) {
  Notify(Open("disk", "Pelmor: disk filling"));
  Notify(Open("disk", "Pelmor: disk filling"));
  // A new title (a warning turned critical) is news.
  Notify(Open("disk", "Pelmor: disk full", "critical"));
  Notify(Event("app:x"));
  Notify(Event("app:x"));
  EXPECT_EQ(KindsOf("disk"),
            (std::vector<std::string>{"open:Pelmor: disk filling", "open:Pelmor: disk full"}));
  EXPECT_EQ(KindsOf("app:x").size(), 2u);
  // Five alerts went in and one was dropped, so pushes and generation both stand at four: a
  // dropped repeat is neither forwarded nor counted as a change.
  EXPECT_EQ(push_.got.size(), 4u);
  EXPECT_EQ(Store().snapshot().second, 4);
}

// What decides is the newest record of the key, not whether an opening exists somewhere; of the
// six alerts here, three are recorded.
TEST_F(AlertStoreTest, ResolveOnlyWhenOpen) {
  Notify(Resolved("never"));  // no record
  Notify(Event("ev"));
  Notify(Resolved("ev"));  // newest is an event
  Notify(Open("c", "x"));
  Notify(Resolved("c"));
  Notify(Resolved("c"));  // newest is a resolution
  EXPECT_TRUE(KindsOf("never").empty());
  EXPECT_EQ(KindsOf("ev"), (std::vector<std::string>{"event:t"}));
  EXPECT_EQ(KindsOf("c"), (std::vector<std::string>{"open:x", "resolved:over"}));
}

TEST_F(AlertStoreTest, DismissalQuietsAConditionUntilItResolves) {
  Notify(Open("clock", "Pelmor: clock"));
  // A dismissal names its record by key and time, so the time has to be taken from the record
  // itself.
  auto at = Store().latest("clock")->at.time;
  auto found = Store().dismiss("clock", at);
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found);
  // This repeat comes 1 ms later with the same title. A dismissed opening still counts as open, so
  // no second, undismissed record appears.
  Notify(Open("clock", "Pelmor: clock"));
  EXPECT_EQ(KindsOf("clock").size(), 1u);
  EXPECT_TRUE(Store().latest("clock")->dismissed);
}

TEST_F(AlertStoreTest, TrimKeepsTheNewest200AndTheLastStateOfEveryOtherKey) {
  Notify(Open("old-a", "a"));
  Notify(Open("old-b", "b"));
  Notify(Resolved("old-b"));
  Notify(Open("kept", "k"));  // recurs among the newest: its old record goes
  // The four records above, these 196 and the one below make 201, one more than the cap.
  for (int i = 0; i < 196; ++i) Notify(Event("ev" + std::to_string(i)));
  Notify(Event("kept"));
  ASSERT_EQ(Store().snapshot().first.size(), 201u);
  // 201 records: the oldest one is "old-a", whose key occurs nowhere else, so it stays.
  EXPECT_EQ(Store().snapshot().first.front().key, "old-a");
  // That makes 204 accepted records. The newest 200 are the 196 "ev" events, the event of "kept"
  // and these three, so "ev0" comes right after the two older records that stay.
  for (int i = 0; i < 3; ++i) Notify(Event("new"));
  // Now the four oldest fall outside the newest 200: "old-a" and the resolution of "old-b" stay
  // as their keys' last state; "old-b"'s opening and "kept"'s opening go.
  auto recs = Store().snapshot().first;
  ASSERT_EQ(recs.size(), 202u);
  EXPECT_EQ(recs[0].key, "old-a");
  EXPECT_EQ(recs[1].key, "old-b");
  EXPECT_EQ(recs[1].kind, "resolved");
  EXPECT_EQ(recs[2].key, "ev0");
  EXPECT_EQ(recs.back().key, "new");
  // The file has to be trimmed like the list in memory, or a restart would bring the dropped
  // records back.
  EXPECT_EQ(ReadAlerts(path_)->size(), 202u);
}

// Go's time.Now is local time: the record carries the machine's offset, as Go 1.19 writes it
// with TZ=Europe/Berlin. Records written in UTC by earlier releases still read.
TEST_F(AlertStoreTest, RecordsCarryTheLocalOffset) {
  base::Result<tz::Location> berlin = tz::LoadLocation("Europe/Berlin");
  if (!berlin) PELMOR_SKIP_WITHOUT_PEER("tzdata's Europe/Berlin: " + berlin.error().message());
  testing::FakeClock at(base::Time(std::chrono::sys_days{std::chrono::January / 2 / 2024} +
                                   std::chrono::hours(3) + std::chrono::minutes(4) +
                                   std::chrono::seconds(5) + std::chrono::milliseconds(120)));
  {
    // The block ends this store before the test replaces the file under the same path.
    AlertStore store(path_, nullptr, log_.log(), at, *berlin);
    ASSERT_TRUE(store.Notify(base::Context::Background(), {"clock", "open", "warning", "t", "b"}));
    // In the leap year 2024, 182 days after 2 January is 2 July, when Berlin is at +02:00: 03:04
    // UTC then reads 05:04 instead of the winter's 04:04.
    at.Advance(std::chrono::hours(24 * 182));
    ASSERT_TRUE(store.Notify(base::Context::Background(), {"summer", "event", "info", "t", "b"}));
  }
  const std::string text = dir_.ReadFile("state/alerts.json");
  EXPECT_NE(text.find(R"("at": "2024-01-02T04:04:05.12+01:00")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("at": "2024-07-02T05:04:05.12+02:00")"), std::string::npos) << text;

  // This record has no severity and its time ends in Z; both must load.
  ASSERT_TRUE(atomicfile::Write(path_,
                                R"([{"key":"old","kind":"open","title":"t","body":"b",)"
                                R"("at":"2024-01-02T03:04:05Z"}])",
                                0644, 0755));
  AlertStore store(path_, nullptr, log_.log(), at, *berlin);
  std::optional<notify::Record> old = store.latest("old");
  ASSERT_TRUE(old);
  // The offset read from the file is kept, although the store's own zone is Berlin.
  EXPECT_EQ(old->at.utc_offset_seconds, 0);
  // A dismissal names the instant in any zone, and a miss is told in the zone it was asked in.
  EXPECT_EQ(applyAlertDismiss(api::Directive{"d1", "alert-dismiss",
                                             R"({"key":"old","at":"2024-01-02T04:04:06+01:00"})"},
                              &store),
            api::Failed("d1", "no alert old at 2024-01-02T04:04:06+01:00"));
  // 04:04:05+01:00 is 03:04:05Z, the instant on file; the attempt before was one second late.
  EXPECT_EQ(applyAlertDismiss(api::Directive{"d1", "alert-dismiss",
                                             R"({"key":"old","at":"2024-01-02T04:04:05+01:00"})"},
                              &store),
            api::Done("d1"));
}

// The whole text is compared, because field order, indent and the absent final newline are all
// part of the format. A record that is not dismissed carries no such field.
TEST_F(AlertStoreTest, FileFormatIsOneSpaceIndentedAndReadBack) {
  testing::FakeClock at(base::Time(std::chrono::sys_days{std::chrono::January / 2 / 2024} +
                                   std::chrono::hours(3) + std::chrono::minutes(4) +
                                   std::chrono::seconds(5) + std::chrono::milliseconds(120)));
  AlertStore store(path_, nullptr, log_.log(), at);
  ASSERT_TRUE(store.Notify(base::Context::Background(),
                           {"clock", "open", "warning", "Pelmor: clock", "b"}));
  // Go's json.MarshalIndent(records, "", " ") of the same record.
  EXPECT_EQ(dir_.ReadFile("state/alerts.json"),
            "[\n {\n  \"key\": \"clock\",\n  \"kind\": \"open\",\n  \"severity\": \"warning\",\n"
            "  \"title\": \"Pelmor: clock\",\n  \"body\": \"b\",\n"
            "  \"at\": \"2024-01-02T03:04:05.12Z\"\n }\n]");
#ifndef _WIN32  // a Windows file has its folder's access, not mode bits
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
}

TEST_F(AlertStoreTest, MissingFileIsSilentGarbageIsLoggedAndReplaced) {
  EXPECT_TRUE(Store().snapshot().first.empty());
  EXPECT_TRUE(log_.Lines().empty());

  dir_.WriteFile("state/alerts.json", "{\"not\": \"an array\"}");
  // The first store has already looked for the file, so a new one is built to meet the garbage.
  AlertStore other(path_, nullptr, log_.log(), clock_);
  EXPECT_TRUE(other.snapshot().first.empty());
  ASSERT_EQ(log_.Lines().size(), 1u);
  // Searching backwards from position 0 tests for a prefix. The path appears twice because the
  // store's message names it and then quotes the parse error, which begins with the path too.
  EXPECT_EQ(log_.Lines()[0].rfind("alerts: could not read " + path_ + " (" + path_ + ": json: ", 0),
            0u)
      << log_.Lines()[0];
  ASSERT_TRUE(other.Notify(base::Context::Background(), Event("x")));
  // Unreadable content counts as an empty list, so the first write after it leaves one record.
  EXPECT_EQ(ReadAlerts(path_)->size(), 1u);
}

TEST_F(AlertStoreTest, ThePushNotifiersErrorIsReturnedAndTheAlertStaysRecorded) {
  push_.fail = base::Error("ntfy http://x: 500 Internal Server Error");
  // Called on the store directly, since the fixture's Notify expects success.
  base::Status s = Store().Notify(base::Context::Background(), Event("e"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "ntfy http://x: 500 Internal Server Error");
  EXPECT_EQ(ReadAlerts(path_)->size(), 1u);
  // Repeats are not pushed at all.
  push_.fail.reset();
  Notify(Open("o", "t"));
  Notify(Open("o", "t"));
  // One of the two is the event whose push failed, as the recording notifier notes an alert before
  // it answers; the other is the first opening.
  EXPECT_EQ(push_.got.size(), 2u);
}

api::Directive Dismiss(const std::string& payload) { return {"d1", "alert-dismiss", payload}; }

TEST_F(AlertStoreTest, DismissDirective) {
  // The time has nanoseconds, so a dismissal has to match to the last digit.
  testing::FakeClock at(base::Time(std::chrono::sys_days{std::chrono::March / 4 / 2024} +
                                   std::chrono::hours(10) + std::chrono::nanoseconds(123456789)));
  AlertStore store(path_, nullptr, log_.log(), at);
  ASSERT_TRUE(store.Notify(base::Context::Background(), Open("disk", "Pelmor: disk")));
  const int gen = static_cast<int>(store.snapshot().second);

  // The same instant written in another zone matches.
  auto o = applyAlertDismiss(
      Dismiss(R"({"key":"disk","at":"2024-03-04T11:00:00.123456789+01:00"})"), &store);
  EXPECT_EQ(o, api::Done("d1"));
  EXPECT_EQ(store.snapshot().second, gen + 1);
  // Twice is done too, and writes nothing.
  o = applyAlertDismiss(Dismiss(R"({"key":"disk","at":"2024-03-04T10:00:00.123456789Z"})"), &store);
  EXPECT_EQ(o, api::Done("d1"));
  EXPECT_EQ(store.snapshot().second, gen + 1);
  EXPECT_TRUE((*ReadAlerts(path_))[0].dismissed);

  // The first payload is one nanosecond early and misses, and its answer prints the time without
  // the fraction. An empty key is refused even with a valid time, in the same words as text that
  // is not JSON.
  struct Case {
    std::string payload, detail;
  } cases[] = {
      {R"({"key":"disk","at":"2024-03-04T10:00:00.123456788Z"})",
       "no alert disk at 2024-03-04T10:00:00Z"},
      {R"({"key":"","at":"2024-03-04T10:00:00Z"})",
       "alert-dismiss needs a key and the time of the alert"},
      {"not json", "alert-dismiss needs a key and the time of the alert"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(applyAlertDismiss(Dismiss(c.payload), &store), api::Failed("d1", c.detail))
        << c.payload;
  }
  RecordingNotifier not_a_store;
  EXPECT_EQ(
      applyAlertDismiss(Dismiss(R"({"key":"disk","at":"2024-03-04T10:00:00Z"})"), &not_a_store),
      api::Failed("d1", "this machine keeps no alert store"));
}

// Keeps each list it is handed. The list is stored before a failure is returned, so copies counts
// attempts, not successes.
class FakeAlertsGuest : public AlertsGuest {
 public:
  base::Status DashboardAlerts(const base::Context& ctx,
                               const std::vector<Record>& records) override {
    // The tests pass a background context, which has no deadline, so true here shows that
    // pushAlerts set one itself.
    had_deadline = ctx.Deadline().has_value();
    copies.push_back(records);
    if (fail) return base::Fail(base::Error("guestagent: channel down"));
    return {};
  }
  bool SupportsDashboardAlerts() override { return supports; }
  std::vector<std::vector<Record>> copies;
  bool supports = true, fail = false, had_deadline = false;
};

TEST_F(AlertStoreTest, CopiesToTheGuestOncePerGeneration) {
  FakeAlertsGuest guest;
  std::int64_t pushed = -1;
  pushAlerts(base::Context::Background(), &guest, &Store(), &pushed, log_.log());
  ASSERT_EQ(guest.copies.size(), 1u);  // an empty store is copied too, as an empty list
  EXPECT_TRUE(guest.copies[0].empty());
  EXPECT_TRUE(guest.had_deadline);
  // The first copy moved pushed from -1 to 0, the generation of the empty store, so this call has
  // nothing to send.
  pushAlerts(base::Context::Background(), &guest, &Store(), &pushed, log_.log());
  EXPECT_EQ(guest.copies.size(), 1u);

  Notify(Event("e"));
  guest.fail = true;
  // A failed copy leaves pushed at 0 while the generation is 1, so the next call tries again:
  // three attempts in all, with pushed ending at 1.
  pushAlerts(base::Context::Background(), &guest, &Store(), &pushed, log_.log());
  EXPECT_EQ(log_.Lines().back(), "alerts: dashboard copy: guestagent: channel down");
  guest.fail = false;
  pushAlerts(base::Context::Background(), &guest, &Store(), &pushed, log_.log());
  ASSERT_EQ(guest.copies.size(), 3u);
  EXPECT_EQ(guest.copies[2].size(), 1u);
  EXPECT_EQ(pushed, 1);

  guest.supports = false;
  // This makes generation 2, which has not been copied, so an unchanged generation cannot be what
  // holds back the first call below.
  Notify(Event("f"));
  pushAlerts(base::Context::Background(), &guest, &Store(), &pushed, log_.log());
  RecordingNotifier not_a_store;
  pushAlerts(base::Context::Background(), &guest, &not_a_store, &pushed, log_.log());
  pushAlerts(base::Context::Background(), nullptr, &Store(), &pushed, log_.log());
  EXPECT_EQ(guest.copies.size(), 3u);
}

}  // namespace
}  // namespace pelmor::host
