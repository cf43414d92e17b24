// The upkeep jobs against a scripted guest, in the household's zone Europe/Helsinki.
#include "agent/host/apps/upkeep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "testing/log_capture.h"
#include "testing/probe_notifier.h"

namespace pelmor::host {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ScriptedGuest final : public memberTaker, public recorderChecker, public filesTicker {
 public:
  base::Result<std::string> AppInstalled(const base::Context&, std::string_view app) override {
    calls.push_back("app.installed " + std::string(app));
    return std::string("manifest of ") + std::string(app);
  }
  base::Result<std::vector<manifest::SnapshotEntry>> Members(const base::Context&,
                                                             std::string_view app) override {
    calls.push_back("data.members " + std::string(app));
    return members;
  }
  base::Result<guestagent::QuiescedResult> QuiescedSnapshot(const base::Context&,
                                                            std::string_view app,
                                                            std::string_view data_dir,
                                                            std::string_view dest,
                                                            std::string_view) override {
    // The data folder is recorded along with the destination, since the job works it out from the
    // app's name and a test compares it. The last argument is left out of the record.
    calls.push_back("data.member.quiesced " + std::string(app) + " " + std::string(data_dir) + " " +
                    std::string(dest));
    return quiesced;
  }
  base::Status Snapshot(const base::Context&, std::string_view, std::string_view dest,
                        std::string_view) override {
    // The prefix differs from the quiesced call's, so a list of calls shows which of the two kinds
    // of snapshot was taken.
    calls.push_back("data.member " + std::string(dest));
    return {};
  }
  bool SupportsMembers() const override { return true; }
  bool SupportsQuiescedSnapshot() const override { return quiesce; }
  bool SupportsSnapshotMember() const override { return true; }

  base::Result<bool> HassDBCheck(const base::Context& ctx) override {
    calls.push_back("dbcheck");
    // The tests hand in a Background context, so a deadline seen here was added by the job.
    // Without one, a guest that hangs would hold up the caller.
    EXPECT_TRUE(ctx.Deadline().has_value());
    if (check_fails) return base::Fail(base::Error("guest: busy"));
    return true;
  }
  base::Result<guestagent::hass::DBCheckState> HassDBCheckResult(const base::Context&) override {
    calls.push_back("dbcheck.result");
    // An empty queue means the check is still running. A test therefore pushes a report only at
    // the moment the guest is meant to have finished, and polls before that leave the checker
    // waiting.
    if (db_results.empty()) return guestagent::hass::DBCheckState{.running = true, .report = {}};
    auto r = db_results.front();
    // A report is handed out once; a further poll would see a running check again.
    db_results.pop_front();
    return r;
  }
  base::Status HassDBRestore(const base::Context&, std::string_view member) override {
    calls.push_back("dbrestore " + std::string(member));
    if (restore_fails) return base::Fail(base::Error("restore: no space"));
    return {};
  }
  base::Result<bool> FilesTick(const base::Context&) override {
    calls.push_back("files.tick");
    return true;
  }
  base::Result<guestagent::FilesTickState> FilesTickResult(const base::Context&) override {
    calls.push_back("files.tick.result");
    // As with the database check, no queued report means the tick is still at work.
    if (files_results.empty()) return guestagent::FilesTickState{.running = true, .report = {}};
    auto r = files_results.front();
    files_results.pop_front();
    return r;
  }
  bool SupportsFilesTick() const override { return true; }

  std::vector<std::string> calls;
  std::vector<manifest::SnapshotEntry> members;
  // By default the guest supports the quiesced way and the app was held for it, so a test that
  // sets nothing takes that path.
  guestagent::QuiescedResult quiesced{.held = true, .why = "", .acquire = {}, .hold = {}};
  bool quiesce = true;
  bool check_fails = false;
  bool restore_fails = false;
  std::deque<guestagent::hass::DBCheckState> db_results;
  std::deque<guestagent::FilesTickState> files_results;
};

tz::Location helsinki() { return *tz::LoadLocation("Europe/Helsinki"); }

// A configuration with just names in its apps, in the given order, the rest left at defaults. The
// node name "alpha" turns up again in the alert texts the tests compare.
Config withApps(std::vector<std::string> names) {
  Config cfg;
  cfg.node = "alpha";
  for (auto& n : names) {
    AppSpec app;
    app.name = n;
    cfg.apps.push_back(app);
  }
  return cfg;
}

// The start window is 05:30:00 up to but not including 06:30:00 on the wall clock. Counting 5 h 30
// min from midnight would go wrong on the change days: on 31 March it lands at 06:30 local time,
// on 27 October at 04:30. The cases at both edges on those two days catch that.
TEST(RecorderCheck, TheWindowInLocalTimeAcrossDaylightSavingChanges) {
  const tz::Location hel = helsinki();
  struct Case {
    int y, m, d, hh, mm, ss;
    bool starts;
  };
  // 2024-03-31 and 2024-10-27 are the change days; each time is a fresh night.
  const std::vector<Case> cases = {
      {2024, 3, 31, 5, 29, 59, false},  {2024, 3, 31, 5, 30, 0, true},
      {2024, 3, 31, 6, 29, 59, true},   {2024, 3, 31, 6, 30, 0, false},
      {2024, 10, 27, 5, 29, 59, false}, {2024, 10, 27, 5, 30, 0, true},
      {2024, 10, 27, 6, 30, 0, false},  {2024, 6, 1, 0, 0, 0, false},
  };
  // Home Assistant stands second, so the job has to look through the list and not just at its
  // first app.
  const Config cfg = withApps({"paperless", "home-assistant"});
  for (const Case& c : cases) {
    ScriptedGuest guest;
    testing::LogCapture log;
    // A new checker for each case, because one checker starts a single check per night and the
    // second case of a date would otherwise depend on the first.
    dbChecker checker{.loc = hel, .done = "", .waiting = {}};
    const base::Time now = hel.Date(c.y, c.m, c.d, c.hh, c.mm, c.ss);
    checkRecorder(cfg, base::Context::Background(), guest, checker, true, now, nullptr, log.log());
    // Inside the window the one call is the start itself; the result is not asked for in the same
    // round.
    EXPECT_EQ(guest.calls.size(), c.starts ? 1u : 0u)
        << c.y << "-" << c.m << "-" << c.d << " " << c.hh << ":" << c.mm << ":" << c.ss;
    // A successful start is what makes the checker wait, so outside the window it must not be
    // waiting either.
    EXPECT_EQ(checker.isWaiting(), c.starts);
  }
}

// An attempt uses up the night whether or not it succeeds. 05:40 is still inside the window, so
// only the memory of the 05:31 attempt stops a second call.
TEST(RecorderCheck, AFailedStartAt0531IsNotRetriedThatNight) {
  const tz::Location hel = helsinki();
  ScriptedGuest guest;
  guest.check_fails = true;
  testing::LogCapture log;
  dbChecker checker{.loc = hel, .done = "", .waiting = {}};
  const Config cfg = withApps({"home-assistant"});
  const auto ctx = base::Context::Background();
  checkRecorder(cfg, ctx, guest, checker, true, hel.Date(2024, 5, 2, 5, 31), nullptr, log.log());
  checkRecorder(cfg, ctx, guest, checker, true, hel.Date(2024, 5, 2, 5, 40), nullptr, log.log());
  EXPECT_THAT(guest.calls, ElementsAre("dbcheck"));
  // One line for two rounds: the second round neither tries nor complains again.
  EXPECT_THAT(log.Lines(), ElementsAre("hass-db: could not start the nightly check: guest: busy"));
  // The next date is a new night, and the earlier failure does not block it.
  guest.check_fails = false;
  checkRecorder(cfg, ctx, guest, checker, true, hel.Date(2024, 5, 3, 5, 31), nullptr, log.log());
  EXPECT_THAT(guest.calls, ElementsAre("dbcheck", "dbcheck"));
}

// The window limits when a check starts, not when its result is collected. The check starts at
// 06:29, is still running at 06:30, and its report is taken at 09:00, hours after the window has
// closed.
TEST(RecorderCheck, ACollectionAfter0630TheRestoreAndItsAlerts) {
  const tz::Location hel = helsinki();
  ScriptedGuest guest;
  testing::LogCapture log;
  testing::ProbeNotifier n;
  dbChecker checker{.loc = hel, .done = "", .waiting = {}};
  const Config cfg = withApps({"home-assistant"});
  const auto ctx = base::Context::Background();
  checkRecorder(cfg, ctx, guest, checker, true, hel.Date(2024, 5, 2, 6, 29), &n, log.log());
  checkRecorder(cfg, ctx, guest, checker, true, hel.Date(2024, 5, 2, 6, 30), &n, log.log());
  // Not serving: nothing is called, and the wait stays.
  checkRecorder(cfg, ctx, guest, checker, false, hel.Date(2024, 5, 2, 6, 31), &n, log.log());
  guestagent::hass::DBReport corrupt{
      .checked = "/m/ha-start-x",
      .verdict = "corrupt",
      .candidate = "/m/ha-clock-y",
      .candidate_at = base::OffsetTime{hel.Date(2024, 5, 2, 4, 10), 0},
      .why = ""};
  // Queued only now, so the poll at 06:30 found the check still running.
  guest.db_results.push_back({.running = false, .report = corrupt});
  checkRecorder(cfg, ctx, guest, checker, true, hel.Date(2024, 5, 2, 9, 0), &n, log.log());
  // The start, the poll at 06:30, the poll at 09:00, then the restore in that same round. The
  // round at 06:31 left no trace. The restore is given the candidate member, not the one that was
  // checked.
  EXPECT_THAT(guest.calls, ElementsAre("dbcheck", "dbcheck.result", "dbcheck.result",
                                       "dbrestore /m/ha-clock-y"));
  // Taking a finished report ends the wait even though a restore followed it.
  EXPECT_FALSE(checker.isWaiting());
  ASSERT_EQ(n.Got().size(), 2u);
  EXPECT_EQ(n.Got()[0].key, "recorder-repaired");
  // The copy's time is stored with offset 0 but shown in the household's zone: 04:10 in Helsinki
  // is 01:10 UTC on that day.
  EXPECT_EQ(n.Got()[0].body,
            "Home Assistant's history database on machine alpha was damaged. Pelmor put back the "
            "last good copy, from Thu 2 May, 04:10; history recorded after that is lost. Undoing "
            "\"Restored corrupted database\" in the app's History puts the damaged copy back.");
  // A repair also resolves the damaged alert, so one raised on an earlier night does not stay up
  // beside the good news.
  EXPECT_EQ(n.Got()[1].key, "recorder-damaged");
  EXPECT_EQ(n.Got()[1].kind, "resolved");
  EXPECT_THAT(log.Lines(), ElementsAre("hass-db: verdict=\"corrupt\" checked=/m/ha-start-x "
                                       "candidate=/m/ha-clock-y "));

  // The next night the restore fails: the damaged alert carries the guest's error.
  guest.restore_fails = true;
  // 05:30 on the next date is the first moment of a new window, so the same checker starts again;
  // the report is collected a minute later.
  checkRecorder(cfg, ctx, guest, checker, true, hel.Date(2024, 5, 3, 5, 30), &n, log.log());
  guest.db_results.push_back({.running = false, .report = corrupt});
  checkRecorder(cfg, ctx, guest, checker, true, hel.Date(2024, 5, 3, 5, 31), &n, log.log());
  // The notifier keeps the two alerts of the first night, so a failed restore adds exactly one:
  // the damaged alert, with no word of a repair.
  ASSERT_EQ(n.Got().size(), 3u);
  EXPECT_EQ(n.Got()[2].body,
            "Home Assistant's history database on machine alpha is damaged and pelmor could not "
            "repair it (restore: no space). Home Assistant will start an empty history when it "
            "next reads the damaged part.");
}

// The app's name must match exactly: "homeassistant" without the hyphen is another app. The time
// is inside the window and the checker already holds a wait, so this shows that neither a start
// nor a collection happens without the app.
TEST(RecorderCheck, NoHomeAssistantNoCheck) {
  ScriptedGuest guest;
  testing::LogCapture log;
  dbChecker checker{.loc = helsinki(), .done = "", .waiting = base::Time{std::chrono::hours(1)}};
  checkRecorder(withApps({"homeassistant", "paperless"}), base::Context::Background(), guest,
                checker, true, helsinki().Date(2024, 5, 2, 5, 45), nullptr, log.log());
  EXPECT_THAT(guest.calls, IsEmpty());
}

// Only the member's name is filled in. The app, the trigger and the time are all packed into it,
// so the sampler has to read a member's age from there.
manifest::SnapshotEntry member(std::string app, std::string trigger, base::Time at) {
  manifest::SnapshotEntry e;
  e.member = manifest::SnapshotMember(app, trigger, at);
  return e;
}

// A sample is due one hour after the newest member, whatever triggered that one. The start member
// is from 11:50, so the next sample falls at 12:50, which is t0 plus 50 minutes.
TEST(ClockSamples, ATenMinuteOldStartMemberCountsForTheHour) {
  ScriptedGuest guest;
  testing::LogCapture log;
  clockSampler sampler;
  const base::Time t0 = helsinki().Date(2024, 5, 2, 12, 0);
  // The clock member is five hours old. If only clock members counted, a sample would be taken at
  // t0 already.
  guest.members = {member("paperless", "start", t0 - minutes(10)),
                   member("paperless", "clock", t0 - minutes(300))};
  const Config cfg = withApps({"paperless"});
  const auto ctx = base::Context::Background();
  consider(cfg, ctx, guest, sampler, true, t0, log.log());
  // One second early. Nothing is called, not even the member list, so the sampler has kept what it
  // learned at t0.
  consider(cfg, ctx, guest, sampler, true, t0 + minutes(49) + seconds(59), log.log());
  EXPECT_THAT(guest.calls, ElementsAre("data.members paperless"));
  // Exactly one hour after the start member; the boundary itself counts as due.
  consider(cfg, ctx, guest, sampler, true, t0 + minutes(50), log.log());
  const std::string taken = manifest::SnapshotMember("paperless", "clock", t0 + minutes(50));
  // The second list shows that the members are read again once the hour is up, before anything is
  // taken. The installed manifest is fetched before the snapshot.
  EXPECT_THAT(
      guest.calls,
      ElementsAre("data.members paperless", "data.members paperless", "app.installed paperless",
                  "data.member.quiesced paperless /var/lib/pelmor/data/paperless " + taken));
  EXPECT_THAT(log.Lines(), ElementsAre("clock paperless: took " + taken));
  // Names carry UTC: 12:50 in Helsinki in May is 09:50Z.
  EXPECT_THAT(taken, ::testing::EndsWith("paperless-clock-20240502T095000Z"));
  // Not serving: nothing.
  consider(cfg, ctx, guest, sampler, false, t0 + minutes(500), log.log());
  // More than seven hours later a sample would be long due, so the unchanged count comes from the
  // VM not serving.
  EXPECT_EQ(guest.calls.size(), 4u);
}

// One tick from start to report: started at t0, still running at 10 s, collected at 20 s. The
// round at 299 s does not start another.
TEST(FilesTick, StartCollectAndTheAlerts) {
  ScriptedGuest guest;
  testing::LogCapture log;
  testing::ProbeNotifier n;
  filesTickScheduler sched;
  const Config cfg = withApps({});
  const auto ctx = base::Context::Background();
  const base::Time t0{std::chrono::hours(1000)};
  tickFiles(cfg, ctx, guest, sched, true, t0, &n, log.log());
  tickFiles(cfg, ctx, guest, sched, true, t0 + seconds(10), &n, log.log());  // still running
  guestagent::FilesTickReport r;
  r.volume = 100;
  r.files_cap = 10;
  // A negative figure for free space is legal. The log prints it as it is, while the alert says
  // 0.0 GB and not a negative amount.
  r.files_free = -5;
  r.taken = {"a", "b"};
  r.fell_short = true;
  // The quotes inside the error check that the log line escapes them, so the list of errors stays
  // readable as a list.
  r.errors = {"prune: \"x\" busy"};
  guest.files_results.push_back({.running = false, .report = r});
  tickFiles(cfg, ctx, guest, sched, true, t0 + seconds(20), &n, log.log());
  tickFiles(cfg, ctx, guest, sched, true, t0 + seconds(299), &n, log.log());  // not yet due
  EXPECT_THAT(guest.calls, ElementsAre("files.tick", "files.tick.result", "files.tick.result"));
  // Lists are logged as their lengths, so two taken names give took=2; the numbers not set above
  // appear as 0.
  EXPECT_THAT(log.Lines(), ElementsAre("files tier: cap=10 free=-5 target=0 slack=0 took=2 "
                                       "pruned=0 shed=0 expired=0 short=true errors=[\"prune: "
                                       "\\\"x\\\" busy\"]"));
  ASSERT_EQ(n.Got().size(), 1u);
  EXPECT_THAT(n.Got()[0].body, ::testing::HasSubstr("running low: 0.0 GB is left"));
  // An empty report gives the resolved form of the same alert, which is how a later good tick
  // takes the warning down.
  EXPECT_EQ(filesStorageAlert("alpha", guestagent::FilesTickReport{}).kind, "resolved");
}

}  // namespace
}  // namespace pelmor::host
