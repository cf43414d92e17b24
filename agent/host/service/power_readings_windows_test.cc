// The Windows power readings: their logic over fed answers of the Windows calls and of wevtutil,
// and, under Wine, what its stand-ins answer (no sleep times, no lid, an empty event log).
#include "agent/host/service/power_readings_windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "base/rfc3339.h"
#include "testing/scripted_runner.h"

namespace pelmor::host {
namespace {

using namespace std::chrono_literals;

base::Time at(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

// Fed answers: the two levels, the interrupt count now, the wall clock, the lid.
struct fedCalls {
  // A level that is absent answers like a failed call, so a default fedCalls has no sleep times
  // and no lid to report.
  std::map<int, std::optional<uint64_t>> levels = {};
  uint64_t current = 0;
  base::Time now{};
  std::optional<bool> lid = std::nullopt;
  std::optional<uint32_t> action = std::nullopt;

  // The functions capture `this` and read the fields when called, so the fedCalls must still exist
  // at that moment, and a field changed after this call still shows.
  WindowsPowerCalls calls() const {
    return {
        .power_information =
            [this](int level) {
              auto it = levels.find(level);
              return it == levels.end() ? std::nullopt : it->second;
            },
        .interrupt_time = [this] { return current; },
        .now = [this] { return now; },
        .lid_present = [this] { return lid; },
        .lid_close_action = [this] { return action; },
    };
  }
};

constexpr uint64_t kSecond = 10'000'000;  // 100 ns steps

// The shared setup puts the current count at 1000 s plus 9 h 35 min and the wall clock at 07:40.
// The wake count of 1000 s plus 9 h 25 min then lies 10 min back, at 07:30, and the sleep count of
// 1000 s lies 9 h 35 min back, at 22:05 the day before. The other cases cover the pairs that
// LastSleep must turn down and the zero pair, which is a valid "no sleep".
TEST(WindowsPowerReadings, TheLastSleepIsPlacedFromTheInterruptCounts) {
  const base::Time now = at("2026-03-03T07:40:00Z");
  struct Case {
    std::string name;
    std::optional<uint64_t> slept, woke;
    std::optional<PowerReadings::Sleep> want;
  };
  const std::vector<Case> cases = {
      {"no sleep since boot", 0, 0, PowerReadings::Sleep{}},
      {"slept 9h25m, woke 10 min ago", 1000 * kSecond, (1000 + 9 * 3600 + 25 * 60) * kSecond,
       PowerReadings::Sleep{.slept = at("2026-03-02T22:05:00Z"),
                            .woke = at("2026-03-03T07:30:00Z")}},
      {"woke at the same count", 500 * kSecond, 500 * kSecond,
       PowerReadings::Sleep{.slept = now - (40000 - 500) * 1s, .woke = now - (40000 - 500) * 1s}},
      {"a wake before the sleep", 800 * kSecond, 700 * kSecond, std::nullopt},
      {"a sleep without a wake", 800 * kSecond, 0, std::nullopt},
      {"a wake without a sleep", 0, 800 * kSecond, std::nullopt},
      {"the sleep level fails", std::nullopt, 800 * kSecond, std::nullopt},
      {"the wake level fails", 800 * kSecond, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fedCalls fed{.levels = {{15, c.slept}, {14, c.woke}},
                 .current = (1000 + 9 * 3600 + 35 * 60) * kSecond,
                 .now = now};
    // This case expects both times 39500 s before now, which takes a current count of 40000 s
    // against the fed 500 s. The shared count of 35500 s would give 35000 s.
    if (c.name == "woke at the same count") fed.current = 40000 * kSecond;
    testing::ScriptedRunner runner;
    WindowsPowerReadings readings(fed.calls(), runner);
    const std::optional<PowerReadings::Sleep> got = readings.LastSleep();
    // Stops the test when only one side has a value, so that `want` is not dereferenced empty
    // below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->slept, c.want->slept);
      EXPECT_EQ(got->woke, c.want->woke);
    }
  }
}

// The value 0 alone maps to "stays", while 1 to 3 map to "sleeps". The two cases without a known
// lid still feed an action of 1, which shows that the lid is asked about first and the setting
// then ignored.
TEST(WindowsPowerReadings, TheLidActionOnMainsPower) {
  struct Case {
    std::string name;
    std::optional<bool> lid;
    std::optional<uint32_t> action;
    std::string want;
  };
  for (const Case& c : {Case{"do nothing", true, 0, "stays"}, Case{"sleep", true, 1, "sleeps"},
                        Case{"hibernate", true, 2, "sleeps"}, Case{"shut down", true, 3, "sleeps"},
                        Case{"no lid", false, 1, ""}, Case{"no capabilities", std::nullopt, 1, ""},
                        Case{"no scheme value", true, std::nullopt, ""}}) {
    SCOPED_TRACE(c.name);
    fedCalls fed{.lid = c.lid, .action = c.action};
    testing::ScriptedRunner runner;
    EXPECT_EQ(WindowsPowerReadings(fed.calls(), runner).LidAction(), c.want);
  }
}

// The first time carries an offset and microseconds: 23:15:03.123456+01:00 must come out as
// 22:15:03.123Z, moved to UTC and cut to three digits. The second has no fraction and must still
// print .000.
TEST(WindowsPowerReadings, TheBootTypeQueryNamesTheTimeInUtcToTheMillisecond) {
  EXPECT_EQ(internal::bootTypeQuery(base::ParseRFC3339("2026-03-02T23:15:03.123456+01:00").value()),
            "/q:*[System[Provider[@Name='Microsoft-Windows-Kernel-Boot'] and EventID=27 and "
            "TimeCreated[@SystemTime>='2026-03-02T22:15:03.123Z']]]");
  EXPECT_EQ(internal::bootTypeQuery(at("2026-01-01T00:00:00Z")),
            "/q:*[System[Provider[@Name='Microsoft-Windows-Kernel-Boot'] and EventID=27 and "
            "TimeCreated[@SystemTime>='2026-01-01T00:00:00.000Z']]]");
}

// The readings search this text for the BootType element as a plain string, so the single quotes
// around the attribute are part of what has to match.
constexpr char kColdBoot[] =
    "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider "
    "Name='Microsoft-Windows-Kernel-Boot'/><EventID>27</EventID></System><EventData><Data "
    "Name='BootType'>0</Data><Data Name='LoadOptions'></Data></EventData></Event>";
constexpr char kFastStartup[] =
    "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider "
    "Name='Microsoft-Windows-Kernel-Boot'/><EventID>27</EventID></System><EventData><Data "
    "Name='BootType'>1</Data><Data Name='LoadOptions'></Data></EventData></Event>";

// In the first case the fast start-up stands ahead of the cold boot, so a reading that stopped at
// the first event would fail it. An empty log is a plain false, while a failing tool must give an
// error, since the caller could not otherwise tell "no cold boot" from "not known".
TEST(WindowsPowerReadings, AColdBootIsABootTypeZeroAmongEveryEventSinceTheTime) {
  const base::Time built = at("2026-03-02T22:15:03Z");
  const std::string query = internal::bootTypeQuery(built);
  struct Case {
    std::string name;
    std::string events;
    int exit;
    std::optional<bool> want;  // none: the error
  };
  for (const Case& c :
       {Case{"a fast start-up, then a restart", std::string(kFastStartup) + kColdBoot, 0, true},
        Case{"fast start-ups only", std::string(kFastStartup) + kFastStartup, 0, false},
        Case{"no event since", "", 0, false}, Case{"the tool fails", "", 5, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    testing::ScriptedRunner runner;
    // The expected arguments hold neither /rd:true nor /c:1, because the whole range since the
    // time has to be searched.
    runner.Expect({"wevtutil", "qe", "System", query, "/f:xml"}).Output(c.events).ExitCode(c.exit);
    WindowsPowerReadings readings(fedCalls{}.calls(), runner);
    base::Result<bool> cold = readings.ColdBootSince(built);
    EXPECT_TRUE(runner.Verify()) << runner.Verify().error().message();
    if (!c.want) {
      ASSERT_FALSE(cold);
      // The prefix comes from bootTypeEvents, which wraps the runner's own error.
      EXPECT_EQ(cold.error().message(), "wevtutil: exit status 5");
      continue;
    }
    ASSERT_TRUE(cold) << cold.error().message();
    EXPECT_EQ(*cold, *c.want);
  }
}

// The expected arguments ask for the newest event alone, and the half second of the time reaches
// the query as .500Z. The failing tool is fed a fast start-up event as its output, so the false it
// must give shows that the output of a failed run is not looked at.
TEST(WindowsPowerReadings, AShutdownIsTheNewestBootTypeOneSinceTheSleep) {
  const base::Time slept = at("2026-03-02T22:15:03.5Z");
  const std::vector<std::string> argv = {
      "wevtutil", "qe", "System", internal::bootTypeQuery(slept), "/rd:true", "/c:1", "/f:xml"};
  struct Case {
    std::string name;
    std::string events;
    int exit;
    bool want;
  };
  for (const Case& c :
       {Case{"fast start-up", kFastStartup, 0, true}, Case{"a cold boot", kColdBoot, 0, false},
        Case{"no boot", "", 0, false}, Case{"the tool fails", kFastStartup, 1, false}}) {
    SCOPED_TRACE(c.name);
    testing::ScriptedRunner runner;
    runner.Expect(argv).Output(c.events).ExitCode(c.exit);
    WindowsPowerReadings readings(fedCalls{}.calls(), runner);
    EXPECT_EQ(readings.FastStartup(slept), c.want);
    EXPECT_TRUE(runner.Verify()) << runner.Verify().error().message();
  }
}

// What Wine's stand-ins answer: the power information levels are not implemented, the
// capabilities report no lid, the active scheme cannot be read, and its wevtutil prints nothing
// and succeeds. The readings take them as "not known", and an empty event log as "no cold boot".
TEST(WindowsPowerReadings, UnderWineTheCallsAnswerAsItsStandIns) {
  // These are the machine's own calls and not fed answers, so the values expected below belong to
  // Wine; a machine with a lid, for one, would answer differently.
  WindowsPowerCalls calls = ThisMachinePowerCalls();
  EXPECT_EQ(calls.power_information(15), std::nullopt);
  EXPECT_EQ(calls.power_information(14), std::nullopt);
  EXPECT_EQ(calls.lid_present(), false);
  EXPECT_EQ(calls.lid_close_action(), std::nullopt);
  // Holds whichever source interruptTime picked, as both counts run up from the system's start.
  EXPECT_GT(calls.interrupt_time(), 0u);

  std::unique_ptr<PowerReadings> readings = ThisMachinePowerReadings();
  // Must be none and not the zero Sleep, which would claim that the machine is known not to have
  // slept.
  EXPECT_EQ(readings->LastSleep().has_value(), false);
  EXPECT_EQ(readings->LidAction(), "");
  base::Result<bool> cold = readings->ColdBootSince(at("2026-01-01T00:00:00Z"));
  ASSERT_TRUE(cold) << cold.error().message();
  EXPECT_FALSE(*cold);
  EXPECT_EQ(readings->FastStartup(at("2026-01-01T00:00:00Z")), false);
}

}  // namespace
}  // namespace pelmor::host
