/*
 * Checks the tick arithmetic against fixed instants and the timer itself through the alert and log
 * lines it leaves behind. The timer tests run it on the test's own thread, so each case has to
 * make it return: by a configuration that rules out the loop, or by a short deadline.
 */
#include "agent/host/guest/guest_update_timer.h"

#include <gtest/gtest.h>

#include "base/rfc3339.h"
#include "testing/log_capture.h"
#include "testing/probe_notifier.h"

namespace pelmor::host {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so it takes valid literals only.
base::Time At(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

TEST(NextGuestUpdateTickTest, ThreeInTheMorningOfTheZonePlusTheDelay) {
  const tz::Location helsinki = *tz::LoadLocation("Europe/Helsinki");
  struct Case {
    const char* name;
    // A reference, so both zones are declared before the table and outlive it.
    const tz::Location& zone;
    std::string now;
    std::string want;
  };
  const tz::Location utc = tz::UTC();
  const Case cases[] = {
      {"a second before", utc, "2026-12-27T02:59:59Z", "2026-12-27T03:00:00Z"},
      {"at three exactly", utc, "2026-12-27T03:00:00Z", "2026-12-28T03:00:00Z"},
      {"late evening", helsinki, "2026-12-27T23:30:00+02:00", "2026-12-28T03:00:00+02:00"},
      // The last Sunday of March skips 03:00: the tick lands as far past the change.
      {"spring forward", helsinki, "2026-03-29T01:00:00+02:00", "2026-03-29T04:00:00+03:00"},
      {"the day after spring", helsinki, "2026-03-29T05:00:00+03:00", "2026-03-30T03:00:00+03:00"},
      // The last Sunday of October has 03:00 twice; the tick is one of them, at 03:00.
      {"fall back", helsinki, "2026-10-25T01:00:00+03:00", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A zero delay leaves the bare 03:00 to compare.
    const base::Time got = internal::nextGuestUpdateTick(At(c.now), c.zone, base::Duration(0));
    if (!c.want.empty()) {
      EXPECT_EQ(got, At(c.want)) << base::FormatRFC3339(got);
    } else {
      // In the autumn case clocks go from 04:00+03:00 back to 03:00+02:00, so 03:00 on the 25th is
      // both 00:00Z and 01:00Z. An empty `want` therefore checks the wall reading and accepts
      // either instant.
      const tz::CivilTime wall = c.zone.At(got);
      EXPECT_EQ(wall.day, 25);
      EXPECT_EQ(wall.hour, 3);
      EXPECT_EQ(wall.minute, 0);
    }
    // The odd nanosecond shows that the delay is added to the instant in full, with no rounding
    // and no second look at the wall clock.
    EXPECT_EQ(internal::nextGuestUpdateTick(At(c.now), c.zone, 1h + 1ns), got + 1h + 1ns);
  }
  // The random delay stays inside two hours.
  for (int i = 0; i < 50; ++i) {
    // One second before three, today's 03:00 is still ahead, so each draw must fall in [03:00,
    // 05:00) of the same day.
    const base::Time t = internal::nextGuestUpdateTick(At("2026-12-27T02:59:59Z"), utc);
    EXPECT_GE(t, At("2026-12-27T03:00:00Z"));
    EXPECT_LT(t, At("2026-12-27T05:00:00Z"));
  }
}

TEST(GuestUpdateTimerTest, AFlockWithoutAControllerGetsNoAutomaticUpdates) {
  struct Case {
    const char* name;
    int peers;
    std::string controller;
    std::string kind;
  };
  // Both cases have more than one peer, so the controller alone decides between "open" and
  // "resolved". Either one returns before the loop, which is why a background context without a
  // deadline does not hang the test.
  const Case cases[] = {
      {"two peers, no controller", 2, "", "open"},
      {"three peers with a controller", 3, "https://controller.example", "resolved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.node = "node-a";
    cfg.controller_url = c.controller;
    cfg.resource.peers.resize(static_cast<size_t>(c.peers));
    testing::ProbeNotifier n;
    testing::LogCapture log;
    LocalRequests local;
    // Both end at once: nothing is ever queued.
    guestUpdateTimer(cfg, base::Context::Background(), local, &n, log.log());
    ASSERT_EQ(n.Got().size(), 1u);
    EXPECT_EQ(n.Got()[0].key, "os-updates");
    EXPECT_EQ(n.Got()[0].kind, c.kind);
    if (c.kind == "open") {
      EXPECT_EQ(n.Got()[0].body,
                "node-a has 1 peers and no orchestrator: machines updating their OS independently "
                "would reboot together. Run `pelmor update --vm` on one machine at a time.");
    }
  }
}

// The peer list stays empty, which counts as a machine alone just as a list of one does. The
// deadline ends the first sleep, so the log holds the announcement of the tick and no outcome
// line.
TEST(GuestUpdateTimerTest, AMachineAloneSchedulesItsNightlyCheck) {
  Config cfg;
  cfg.node = "node-a";
  testing::ProbeNotifier n;
  testing::LogCapture log;
  LocalRequests local;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  guestUpdateTimer(cfg, ctx, local, &n, log.log());
  cancel();
  ASSERT_EQ(n.Got().size(), 1u);
  EXPECT_EQ(n.Got()[0].kind, "resolved");
  EXPECT_EQ(n.Got()[0].body,
            "node-a's OS is updated again, on its own schedule or by its orchestrator.");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(log.Lines()[0].starts_with("guest update: next automatic check of vm/stable at "));
}

}  // namespace
}  // namespace pelmor::host
