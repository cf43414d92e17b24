/*
 * Checks the sleep alerter's texts, its one report per wake and its quiet week, and how Linux
 * sleeps are derived from clocks. Most tests set a fake power reading, call observe and inspect
 * what a probe notifier received; a reported sleep adds two alerts, the event and then the
 * standing warning. The first readable reading only primes the alerter, so tests that expect a
 * report feed one beforehand. The settling test uses a real alert store on a fake clock, since the
 * quiet week is read from stored history.
 */
#include "agent/host/alerts/sleep_alerter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/host/alerts/alert_store.h"
#include "testing/fake_clock.h"
#include "testing/host/fake_power_readings.h"
#include "testing/log_capture.h"
#include "testing/probe_notifier.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

// Tue 5 Mar 2024 22:15 UTC.
const base::Time kSlept =
    std::chrono::sys_days{std::chrono::March / 5 / 2024} + hours(22) + minutes(15);

// Covers both sides of the half minute: 29 s rounds to zero minutes and falls back to seconds,
// while 40 s becomes a full minute.
TEST(SleepAlerter, DurationsAsTheHouseholdReadsThem) {
  EXPECT_EQ(asleepText(seconds(20)), "20s");
  EXPECT_EQ(asleepText(seconds(29)), "29s");
  EXPECT_EQ(asleepText(seconds(40)), "1m0s");
  EXPECT_EQ(asleepText(hours(2) + minutes(5) + seconds(31)), "2h6m0s");
}

// Shares one alerter with Windows wording and a fixed "now", twelve hours after kSlept. power_ is
// declared before a_ because the alerter keeps a reference to it.
class SleepAlerterTest : public ::testing::Test {
 protected:
  void look() { a_.observe(ctx_, &n_, "alpha", log_.log(), kSlept + hours(12)); }

  testing::FakePowerReadings power_;
  testing::ProbeNotifier n_;
  testing::LogCapture log_;
  sleepAlerter a_{power_, tz::UTC(), WindowsSleepWords()};
  base::Context ctx_ = base::Context::Background();
};

TEST_F(SleepAlerterTest, ASleepBeforeTheStartIsNeverReportedAndOneWakeIsOneReport) {
  power_.SetLastSleep(PowerReadings::Sleep{kSlept - hours(1), kSlept - minutes(50)});
  look();  // primes
  look();
  EXPECT_TRUE(n_.Got().empty());
  // 22:15 plus 9 h 25 min gives the 07:40 wake expected in the body below.
  power_.SetLastSleep(PowerReadings::Sleep{kSlept, kSlept + hours(9) + minutes(25)});
  look();
  power_.SetLastSleep(PowerReadings::Sleep{kSlept, kSlept + hours(9) + minutes(25) + seconds(4)});
  look();  // under 5 s later: the same wake
  // Must neither report nor forget the remembered wake, or the last step of this test would only
  // prime again.
  power_.SetLastSleep(std::nullopt);
  look();  // unreadable: nothing
  ASSERT_EQ(n_.Got().size(), 2u);
  EXPECT_EQ(n_.Got()[0].key, "host-asleep");
  EXPECT_EQ(n_.Got()[0].kind, "event");
  EXPECT_EQ(n_.Got()[0].severity, "info");
  EXPECT_EQ(n_.Got()[0].title, "Pelmor: this computer was asleep");
  EXPECT_EQ(n_.Got()[0].body,
            "machine alpha was asleep from Tue 5 Mar 22:15 to 07:40 (9h25m0s), and Pelmor's "
            "apps, Home Assistant included, were unreachable for that time. Pelmor keeps this "
            "computer awake by itself, so the sleep was asked for: a closed lid, the power "
            "button, or Sleep from the Start menu.");
  EXPECT_EQ(n_.Got()[1].key, "host-sleeps");
  EXPECT_EQ(n_.Got()[1].kind, "open");
  EXPECT_THAT(n_.Got()[1].body, ::testing::EndsWith("after a week without one."));
  // The 4 s reading did not move the remembered wake, so this one is measured from the original
  // and lies exactly on the 5 s limit.
  power_.SetLastSleep(PowerReadings::Sleep{kSlept, kSlept + hours(9) + minutes(25) + seconds(5)});
  look();  // 5 s later is a new wake
  EXPECT_EQ(n_.Got().size(), 4u);
}

TEST_F(SleepAlerterTest, LidAdviceOnlyForALidThatSleepsAndNeverForAShutdown) {
  // A default reading primes with no known sleep, so the next real one is reported.
  power_.SetLastSleep(PowerReadings::Sleep{});
  look();
  power_.SetLid("sleeps");
  power_.SetLastSleep(PowerReadings::Sleep{kSlept, kSlept + seconds(20)});
  look();
  ASSERT_EQ(n_.Got().size(), 2u);
  EXPECT_THAT(n_.Got()[0].body, ::testing::HasSubstr("(20s)"));
  EXPECT_THAT(n_.Got()[0].body,
              ::testing::EndsWith(" powercfg /setacvalueindex SCHEME_CURRENT SUB_BUTTONS "
                                  "LIDACTION 0; powercfg /setactive SCHEME_CURRENT"));
  EXPECT_THAT(n_.Got()[1].body, ::testing::HasSubstr("without one. This computer sleeps when"));

  // The lid still reads "sleeps" here, so the missing advice in the bodies below comes from the
  // shutdown alone.
  power_.SetFastStartup(true);
  // The wake is at 01:20:31: the clock text drops the seconds, while the duration of 2 h 5 min 31
  // s rounds up to 2h6m0s.
  power_.SetLastSleep(
      PowerReadings::Sleep{kSlept + hours(1), kSlept + hours(3) + minutes(5) + seconds(31)});
  look();
  ASSERT_EQ(n_.Got().size(), 4u);
  EXPECT_EQ(n_.Got()[2].title, "Pelmor: this computer was shut down");
  EXPECT_EQ(n_.Got()[2].body,
            "machine alpha was shut down from Tue 5 Mar 23:15 to 01:20 (2h6m0s), and Pelmor's "
            "apps, Home Assistant included, were unreachable for that time. They came back by "
            "themselves when it was turned on.");
  EXPECT_EQ(n_.Got()[3].key, "host-sleeps");
  EXPECT_THAT(n_.Got()[3].body, ::testing::EndsWith("after a week without one."));

  power_.SetLid("stays");
  // With fast startup unknown the report falls back to sleep wording, and a lid that "stays" adds
  // no advice.
  power_.SetFastStartup(std::nullopt);
  power_.SetLastSleep(PowerReadings::Sleep{kSlept + hours(4), kSlept + hours(5)});
  look();
  ASSERT_EQ(n_.Got().size(), 6u);
  EXPECT_THAT(n_.Got()[4].body, ::testing::EndsWith("or Sleep from the Start menu."));
}

// A Linux machine is told of its own ways to suspend: nothing of the Start menu or PowerShell, and
// no claim that the agent holds it awake.
TEST_F(SleepAlerterTest, LinuxWordsNameNoWindowsThing) {
  // A second alerter on the fixture's readings and notifier; a_ is not run here, so both alerts
  // come from this one.
  sleepAlerter linux_alerter{power_, tz::UTC(), LinuxSleepWords()};
  power_.SetLastSleep(PowerReadings::Sleep{});
  linux_alerter.observe(ctx_, &n_, "alpha", log_.log(), kSlept + hours(12));
  // Even a lid that sleeps adds nothing, because the Linux lid advice is empty.
  power_.SetLid("sleeps");
  power_.SetLastSleep(PowerReadings::Sleep{kSlept, kSlept + hours(9) + minutes(25)});
  linux_alerter.observe(ctx_, &n_, "alpha", log_.log(), kSlept + hours(12));
  ASSERT_EQ(n_.Got().size(), 2u);
  EXPECT_EQ(n_.Got()[0].body,
            "machine alpha was asleep from Tue 5 Mar 22:15 to 07:40 (9h25m0s), and Pelmor's "
            "apps, Home Assistant included, were unreachable for that time. Something asked it to "
            "suspend: a closed lid, the power button, the desktop's Suspend, or its power "
            "settings.");
  EXPECT_EQ(n_.Got()[1].body,
            "machine alpha has been asleep or shut down while it serves, and Pelmor's apps, Home "
            "Assistant included, are unreachable for as long as it is; each time is listed under "
            "Activity. Each was asked for: a closed lid, the power button, the desktop's Suspend "
            "or Power Off, or its power settings. This notice closes after a week without one.");
  for (const auto& alert : n_.Got()) {
    EXPECT_THAT(alert.body, Not(HasSubstr("Start menu")));
    EXPECT_THAT(alert.body, Not(HasSubstr("PowerShell")));
  }
}

TEST(SleepAlerterSettle, TheQuietWeekResolvesAndAMachineThatNeverSleptRecordsNothing) {
  testing::TempDir dir;
  testing::FakeClock clock(kSlept);
  testing::LogCapture log;
  AlertStore store(dir.Path("alerts.json"), nullptr, log.log(), clock);
  testing::FakePowerReadings power;
  sleepAlerter a(power, tz::UTC());
  const auto ctx = base::Context::Background();
  // Primes the alerter. settle finds no event and sends a resolve, which the store must not record
  // as no warning was open.
  a.observe(ctx, &store, "alpha", log.log(), clock.Now());
  EXPECT_TRUE(store.snapshot().first.empty());

  power.SetLastSleep(PowerReadings::Sleep{kSlept, kSlept + minutes(2)});
  a.observe(ctx, &store, "alpha", log.log(), clock.Now());
  ASSERT_EQ(store.snapshot().first.size(), 2u);
  // One second short of the week. The unchanged reading must not be told again either, so the
  // count stays at two.
  clock.Advance(hours(24 * 7) - seconds(1));
  a.observe(ctx, &store, "alpha", log.log(), clock.Now());
  EXPECT_EQ(store.snapshot().first.size(), 2u);
  // Exactly seven days after the event was recorded. The week runs from that record and not from
  // the wake, which lies two minutes later.
  clock.Advance(seconds(1));
  a.observe(ctx, &store, "alpha", log.log(), clock.Now());
  auto recs = store.snapshot().first;
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs.back().key, "host-sleeps");
  EXPECT_EQ(recs.back().kind, "resolved");
  EXPECT_EQ(recs.back().title, "Pelmor: this computer has not slept for a week");
  EXPECT_EQ(recs.back().body, "");
}

// Feeds the Linux readings hand-set clocks. The boot clock runs on during suspend and the
// monotonic clock does not, so growth in the gap between them is time asleep.
TEST(LinuxLastSleep, TheGrowthOfBootOverMonotonicIsTheSleep) {
  PowerReadings::Sleep none{};
  // The gap of 3 s present at the first look is the baseline and must not count as a sleep.
  SuspendClocks c{kSlept, hours(1), hours(1) - seconds(3)};  // 3 s suspended before we looked
  // The lambda captures c by reference, so each later change to it is what the next LastSleep call
  // reads.
  ProcStatPowerReadings power("/proc/stat", [&] { return c; });
  EXPECT_EQ(power.LastSleep()->woke, none.woke);
  c.wall += minutes(1);
  c.boot += minutes(1);
  c.monotonic += minutes(1);
  EXPECT_EQ(power.LastSleep()->woke, none.woke);
  c.wall += hours(2);
  c.boot += hours(2);
  // The gap grows by 1 h 59 min, which puts the start of the sleep that far before the current
  // wall time.
  c.monotonic += minutes(1);  // the rest of the two hours the machine slept
  std::optional<PowerReadings::Sleep> s = power.LastSleep();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->woke, c.wall);
  EXPECT_EQ(s->slept, c.wall - (hours(2) - minutes(1)));
  c.wall += minutes(1);
  c.boot += minutes(1);
  c.monotonic += minutes(1);
  EXPECT_EQ(power.LastSleep()->woke, s->woke);  // kept until the next sleep
  EXPECT_EQ(power.LidAction(), "");
  // The optional itself is tested, so this expects no answer at all, not an answer of false.
  EXPECT_FALSE(power.FastStartup(kSlept));
}

}  // namespace
}  // namespace pelmor::host
