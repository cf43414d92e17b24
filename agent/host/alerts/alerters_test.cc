// The redundancy, clock, app and update alerters on a clock the test moves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/host/alerts/app_alerter.h"
#include "agent/host/alerts/clock_alerter.h"
#include "agent/host/alerts/redundancy_alerter.h"
#include "agent/host/alerts/update_alerter.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/probe_notifier.h"

namespace pelmor::host {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The date expected in the update table rests on this being 2024-01-01 00:00 UTC: 100 hours on,
// less 48 hours and one second, is 2024-01-03 03:59:59.
const base::Time kT0 = testing::FakeClock::kDefaultStart;

// The (key, kind, title) of each raise, which is what the store and the household go by.
std::vector<std::string> raised(const testing::ProbeNotifier& n) {
  std::vector<std::string> out;
  for (const notify::Alert& a : n.Got()) out.push_back(a.key + " " + a.kind + " " + a.title);
  return out;
}

// The connection count and the peer list are set separately, so a test can give a count without a
// list, or one that disagrees with it.
model::Cluster cluster(bool quorate, int64_t connected, std::vector<model::PeerState> peers = {}) {
  model::Cluster c;
  c.quorate = quorate;
  c.primary = true;
  c.connected = connected;
  c.peers = std::move(peers);
  return c;
}

// The one flag drives both the connection and the up-to-date state, so a peer either has a usable
// copy or is cut off with a stale one; it has a disk in both cases.
model::PeerState peer(bool usable) {
  return {.name = "b",
          .node_id = 1,
          .connected = usable,
          .role = "Secondary",
          .diskful = true,
          .uptodate = usable};
}

class RedundancyTest : public ::testing::Test {
 protected:
  testing::ProbeNotifier n_;
  testing::LogCapture log_;
  // The 2 is the number of connections that counts as full, the second figure in texts such as
  // "1/2 connected".
  redundancyAlerter a_{&n_, "alpha", 2, log_.log()};
  base::Context ctx_ = base::Context::Background();
};

// The settling time runs from the quorate reading at 10 s, not from 0: at 309 s it has lasted 299
// s and nothing is raised, at 310 s it reaches 300 s and the alert goes out.
TEST_F(RedundancyTest, AReducedStartSettlesFor300SecondsAfterTheFirstQuorateReading) {
  a_.observe(ctx_, cluster(false, 0), kT0);  // not quorate: not even the settling starts
  a_.observe(ctx_, cluster(true, 1, {peer(true), peer(false)}), kT0 + seconds(10));
  a_.observe(ctx_, cluster(true, 1, {peer(true), peer(false)}), kT0 + seconds(309));
  EXPECT_TRUE(n_.Got().empty());
  a_.observe(ctx_, cluster(true, 1, {peer(true), peer(false)}), kT0 + seconds(310));
  ASSERT_EQ(n_.Got().size(), 1u);
  EXPECT_EQ(n_.Got()[0].severity, "warning");
  // One listed peer is usable, so the text can promise another full copy; without a peer list that
  // last sentence is left out.
  EXPECT_EQ(n_.Got()[0].body,
            "machine alpha lost a replica connection (1/2 connected) — still serving, but one "
            "more failure would cause an outage. Another machine still holds a full copy of your "
            "data.");
}

// A full reading ends the settling and raises a resolution although nothing was opened; the alert
// store drops such a resolution. The loss one second later is raised without any wait.
TEST_F(RedundancyTest, FullArmsAtOnceAndStaysArmed) {
  a_.observe(ctx_, cluster(true, 2, {peer(true), peer(true)}), kT0);
  a_.observe(ctx_, cluster(true, 0, {peer(false), peer(false)}), kT0 + seconds(1));
  EXPECT_THAT(raised(n_), ::testing::ElementsAre("redundancy resolved Pelmor: redundancy restored",
                                                 "redundancy open Pelmor: no second copy"));
  EXPECT_EQ(n_.Got()[0].body, "machine alpha reconnected all replicas (2/2 connected).");
  EXPECT_EQ(n_.Got()[0].severity, "");
  EXPECT_EQ(n_.Got()[1].severity, "critical");
  EXPECT_EQ(n_.Got()[1].body,
            "machine alpha is the only machine left holding your data (0/2 peers connected, none "
            "of them with a usable copy). It is still serving, but until a peer comes back there "
            "is no second copy of your files and nothing to fail over to.");
}

TEST_F(RedundancyTest, NoPeerListIsReducedAndANonQuorateClusterIsSilent) {
  // With no peer list nothing shows that the other copies are gone, so even zero connections give
  // reduced, not alone.
  EXPECT_EQ(a_.classify(cluster(true, 0)), Redundancy::kReduced);
  // The count claims one connection, but no listed peer is usable, and the list decides.
  EXPECT_EQ(a_.classify(cluster(true, 1, {peer(false), peer(false)})), Redundancy::kAlone);
  EXPECT_EQ(a_.alertFor(Redundancy::kReduced, cluster(true, 0)).body,
            "machine alpha lost a replica connection (0/2 connected) — still serving, but one "
            "more failure would cause an outage.");
  a_.observe(ctx_, cluster(true, 2), kT0);
  // The full reading has already armed the alerter, so only the missing quorum keeps this one
  // silent. The single alert is the resolution from the reading before.
  a_.observe(ctx_, cluster(false, 0), kT0 + hours(1));
  EXPECT_EQ(n_.Got().size(), 1u);
}

// One entry in the peer list gives no alerter and three give one, but a diskless node gets none
// even with three. Callers must therefore expect null.
TEST(RedundancyMaking, OnlyADiskfulNodeWithPeersHasOne) {
  Config cfg;
  cfg.resource.peers.resize(1);
  EXPECT_EQ(newRedundancyAlerter(cfg, nullptr, {}), nullptr);
  cfg.resource.peers.resize(3);
  EXPECT_NE(newRedundancyAlerter(cfg, nullptr, {}), nullptr);
  cfg.diskless = true;
  EXPECT_EQ(newRedundancyAlerter(cfg, nullptr, {}), nullptr);
}

TEST(ClockAlerter, FiftyNineMinutesOfNoThenYesOpensNothing) {
  testing::ProbeNotifier n;
  testing::LogCapture log;
  std::string reading = "no";
  int reads = 0;
  // The callback captures by reference, so the test can change the answer between ticks and count
  // the reads.
  clockAlerter a([&](const base::Context&) {
    ++reads;
    return reading;
  });
  const auto ctx = base::Context::Background();
  // Sixty ticks, at minutes 0 to 59, read the state at minutes 0, 5, 10 and so on up to 55, which
  // makes twelve.
  for (base::Duration t{}; t <= minutes(59); t += seconds(60))
    a.observe(ctx, &n, "alpha", log.log(), kT0 + t);
  EXPECT_EQ(reads, 12);  // once per 300 s, however often the loop ticks
  EXPECT_TRUE(n.Got().empty());
  reading = "yes";
  // Five minutes after the read at minute 55, this tick reads again. A "no" here would have
  // completed the hour and opened the condition.
  a.observe(ctx, &n, "alpha", log.log(), kT0 + minutes(60));
  EXPECT_THAT(raised(n), ::testing::ElementsAre("clock resolved Pelmor: clock synchronised"));
  EXPECT_EQ(n.Got()[0].body, "machine alpha is synchronised with a time server again.");
}

// If the empty reading ended the run, the "no" at minute 60 would begin a new one and nothing
// would be raised. The hour counts as reached at exactly 60 minutes.
TEST(ClockAlerter, AnHourOfNoOpensAndAnEmptyReadingKeepsTheRun) {
  testing::ProbeNotifier n;
  testing::LogCapture log;
  std::vector<std::string> readings = {"no", "", "no"};
  size_t i = 0;
  // The index stops at the last entry, so further reads would repeat it instead of running past
  // the end of the list.
  clockAlerter a(
      [&](const base::Context&) { return readings[std::min(i++, readings.size() - 1)]; });
  const auto ctx = base::Context::Background();
  a.observe(ctx, &n, "alpha", log.log(), kT0);
  a.observe(ctx, &n, "alpha", log.log(), kT0 + minutes(30));  // empty: nothing, run kept
  a.observe(ctx, &n, "alpha", log.log(), kT0 + minutes(60));
  ASSERT_EQ(n.Got().size(), 1u);
  EXPECT_EQ(n.Got()[0].title, "Pelmor: clock not synchronised");
  // The way to turn synchronisation on is the system's own.
#ifdef _WIN32
  const std::string turn_on =
      "turn on Settings > Time & language > Date & time > Set the time automatically";
#else
  const std::string turn_on = "run `timedatectl set-ntp true`";
#endif
  EXPECT_EQ(n.Got()[0].body,
            "machine alpha has not synchronised its clock with a time server for over an hour. "
            "Certificates, alerts and backups are dated by this clock; check that the machine can "
            "reach the internet, and if synchronisation is off, " +
                turn_on + ".");
}

// The name is fixed, which gives every alert about it the key "app:paperless".
api::AppStatus app(std::string state, std::string health) {
  return {
      .name = "paperless", .manifest = "m", .state = std::move(state), .health = std::move(health)};
}

TEST(AppAlerter, TenMinutesDownOpensAndEveryLaterTickRaisesItAgain) {
  testing::ProbeNotifier n;
  testing::LogCapture log;
  appAlerter a;
  const auto ctx = base::Context::Background();
  // The first flag says that the reading is known; the second turns false when the apps have been
  // handed over to another machine.
  a.observe(ctx, &n, "alpha", true, true, {app("running", "unhealthy")}, kT0, log.log());
  a.observe(ctx, &n, "alpha", true, true, {app("running", "starting")}, kT0 + seconds(300),
            log.log());  // neither up nor down: the down time runs on
  a.observe(ctx, &n, "alpha", true, true, {app("running", "unhealthy")}, kT0 + seconds(599),
            log.log());
  EXPECT_TRUE(n.Got().empty());
  // The down time began at 0, so 599 s was still too short and 600 s is enough. The tick at 660 s
  // raises the same title again, which the store treats as a repeat of an open condition.
  a.observe(ctx, &n, "alpha", true, true, {app("running", "unhealthy")}, kT0 + seconds(600),
            log.log());
  a.observe(ctx, &n, "alpha", true, true, {app("stopped", "")}, kT0 + seconds(660), log.log());
  ASSERT_EQ(n.Got().size(), 2u);
  EXPECT_EQ(n.Got()[0].key, "app:paperless");
  EXPECT_EQ(n.Got()[0].title, "Pelmor: paperless is not working");
  EXPECT_EQ(n.Got()[0].body,
            "paperless has been running without answering on machine alpha for over 10 minutes. "
            "The rest of the machine is unaffected.");
  // Stopped and unhealthy share one down time, but the body follows the state at the moment of the
  // raise.
  EXPECT_EQ(n.Got()[1].body,
            "paperless has not been running on machine alpha for over 10 minutes. The rest of the "
            "machine is unaffected.");
}

// An app missing from a known reading loses its down time. It starts again at 700 s, so 1299 s is
// only 599 s in; counted from 0, the alert would already have come at 700 s.
TEST(AppAlerter, HandedOverAndVanishedAppsLoseTheirDownTime) {
  testing::ProbeNotifier n;
  testing::LogCapture log;
  appAlerter a;
  const auto ctx = base::Context::Background();
  a.observe(ctx, &n, "alpha", true, true, {app("stopped", "")}, kT0, log.log());
  a.observe(ctx, &n, "alpha", true, true, {}, kT0 + seconds(300), log.log());  // vanished
  a.observe(ctx, &n, "alpha", true, true, {app("stopped", "")}, kT0 + seconds(700), log.log());
  a.observe(ctx, &n, "alpha", true, true, {app("stopped", "")}, kT0 + seconds(1299), log.log());
  EXPECT_TRUE(n.Got().empty());
  // A failed reading (known false) never hands over.
  a.observe(ctx, &n, "alpha", false, false, {app("", "")}, kT0 + seconds(1299), log.log());
  EXPECT_TRUE(n.Got().empty());
  // This is exactly 600 s after the down time began, when an alert would be due, but the hand-over
  // raises a resolution instead.
  a.observe(ctx, &n, "alpha", true, false, {app("stopped", "")}, kT0 + seconds(1300), log.log());
  // The app is back here and still stopped, and its down time starts anew. Had the old one
  // survived, it would be 601 s long and an opening would show up in the list below.
  a.observe(ctx, &n, "alpha", true, true, {app("stopped", "")}, kT0 + seconds(1301), log.log());
  a.observe(ctx, &n, "alpha", true, true, {app("running", "healthy")}, kT0 + seconds(1302),
            log.log());
  EXPECT_THAT(raised(n),
              ::testing::ElementsAre("app:paperless resolved Pelmor: paperless handed over",
                                     "app:paperless resolved Pelmor: paperless is working again"));
  EXPECT_EQ(n.Got()[0].body,
            "machine alpha no longer runs paperless; the machine holding your data does, and says "
            "so if it is not working.");
  EXPECT_EQ(n.Got()[1].body, "paperless is running and answering on machine alpha.");
}

// Each row builds an alerter, moves the clock to the same moment and looks once, so rows share no
// state and differ only in the result and the watcher's age.
TEST(UpdateAlerter, TheTableOfResults) {
  struct Case {
    std::string name;
    std::optional<selfupdate::Result> result;
    base::Duration since_start;            // the watcher's age at the look
    std::optional<std::string> body_tail;  // none: nothing raised; "": the resolution
  };
  const base::Time now = kT0 + hours(100);
  // The 48 hours are inclusive both for the age of a good result and for the time since start. A
  // failed run is reported by its own message, whatever its age.
  const std::vector<Case> cases = {
      {"exactly 48 h old resolves", selfupdate::Result{true, "", now - hours(48)}, hours(100), ""},
      {"a second older fails", selfupdate::Result{true, "", now - hours(48) - seconds(1)},
       hours(100), "No update check has finished since 2024-01-03 03:59:59."},
      {"a failed run says its line, however old",
       selfupdate::Result{false, "install: fetch: 503", now - hours(72)}, hours(100),
       "The update run said: install: fetch: 503"},
      {"no result within 48 h of start", std::nullopt, hours(48), std::nullopt},
      {"no result after", std::nullopt, hours(48) + seconds(1),
       "No update check has finished since this node last started."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock shows the start time while the alerter is built and jumps to the present
    // afterwards. Built at the present, the watcher would have no age and the last row would raise
    // nothing.
    testing::FakeClock clock(now - c.since_start);
    testing::ProbeNotifier n;
    testing::LogCapture log;
    // UTC fixes the date printed in the body, which would otherwise shift with the zone.
    updateAlerter a(
        &n, "alpha", [&] { return c.result; }, log.log(), clock, tz::UTC());
    clock.Set(now);
    a.observe(base::Context::Background());
    // No value differs from an empty one: within the first 48 hours without a result, not even a
    // resolution may be raised.
    if (!c.body_tail) {
      EXPECT_TRUE(n.Got().empty());
      continue;
    }
    // A failed ASSERT leaves the whole test, so a wrong count also skips the remaining rows; it
    // guards the access to the first alert.
    ASSERT_EQ(n.Got().size(), 1u);
    const notify::Alert got = n.Got()[0];
    EXPECT_EQ(got.key, "updates");
    if (c.body_tail->empty()) {
      EXPECT_EQ(got.kind, "resolved");
      EXPECT_EQ(got.body,
                "machine alpha completed an update check; it is following its release channel "
                "again.");
    } else {
      EXPECT_EQ(got.kind, "open");
      EXPECT_EQ(got.title, "Pelmor: this machine has stopped updating");
      EXPECT_EQ(got.body,
                "machine alpha's nightly update check is failing, so it has stopped receiving "
                "fixes. It keeps serving in the meantime, and nothing you have is at risk right "
                "now. " +
                    *c.body_tail);
    }
  }
}

}  // namespace
}  // namespace pelmor::host
