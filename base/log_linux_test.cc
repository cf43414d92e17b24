/*
 * Tests the log line format, the descriptor sink, prefixes, discarding and ChangeLog. Time zones
 * are set through TZ and a fake clock supplies the time, so the expected lines are exact. Most
 * tests read back what LogCapture collected, while the sink test goes through a real pipe.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace pelmor::base {
namespace {

using namespace std::chrono_literals;
using pelmor::testing::LogCapture;
using Lines = std::vector<std::string>;

// Sets the local time zone for one test (POSIX zone strings need no zone files).
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // Copied into a string, because setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // localtime_r need not look at TZ again by itself, so tzset makes the new zone take effect.
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set, so that the destructor unsets it rather than leaving it set to an
  // empty text.
  std::optional<std::string> old_;
};

// The time of day counts from midnight UTC; the zone matters only when the line is formatted.
Time At(std::chrono::sys_days day, Duration time_of_day) { return Time(day) + time_of_day; }

TEST(LogTest, TimestampedLineHasGoLogForm) {
  using std::chrono::December;
  using std::chrono::January;
  struct Case {
    const char* zone;
    Time when;
    std::string_view text;
    std::string_view want;
  };
  // Fractions of a second are cut, not rounded: 5s + 999ms prints as 05. POSIX zone signs run
  // opposite to the usual ones, so XYZ-3 is three hours ahead of UTC and XYZ+5 five behind:
  // 03:07:09 on January 1 becomes 22:07:09 on December 31.
  const Case cases[] = {
      {"UTC0", At(January / 2 / 2006, 15h + 4min + 5s + 999ms), "backup: started",
       "2006/01/02 15:04:05 backup: started\n"},
      {"UTC0", At(December / 31 / 1999, 23h + 59min + 59s), "ends in a newline\n",
       "1999/12/31 23:59:59 ends in a newline\n"},
      {"UTC0", At(January / 2 / 2006, 0h), "", "2006/01/02 00:00:00 \n"},
      // Local time: three hours east of UTC moves the line into the next day.
      {"XYZ-3", At(January / 2 / 2006, 22h + 30min), "late", "2006/01/03 01:30:00 late\n"},
      {"XYZ+5", At(January / 1 / 2024, 3h + 7min + 9s), "west", "2023/12/31 22:07:09 west\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(TimestampedLine(c.when, c.text), c.want);
  }
}

// The two short lines fit in the pipe's buffer, so they can be written before anything reads.
TEST(LogTest, TimestampedSinkWritesWholeLines) {
  ScopedTimeZone zone("UTC0");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  testing::FakeClock clock(At(std::chrono::March / 4 / 2025, 5h + 6min + 7s));
  Logf log(TimestampedSink(fds[1], clock));
  log("agent: starting {}", 3);
  // 05:06:07 plus 61 seconds is 05:07:08, which shows that the clock is asked anew for each line.
  clock.Advance(61s);
  log.WithPrefix("network: ")("bridge {} up", "br0");
  // With the write end closed, read returns 0 after the last line; otherwise the loop below would
  // block.
  close(fds[1]);
  std::string got;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, n);
  close(fds[0]);
  EXPECT_EQ(got,
            "2025/03/04 05:06:07 agent: starting 3\n"
            "2025/03/04 05:07:08 network: bridge br0 up\n");
}

TEST(LogTest, PrefixesStackAndLeaveTheOriginalAlone) {
  LogCapture capture;
  Logf log = capture.log();
  Logf network = log.WithPrefix("network: ");
  Logf bridge = network.WithPrefix("bridge: ");
  log("plain {}", 1);
  network("link {} is {}", "eth0", "up");
  // The width applies to the argument alone, not to the prefix: 7 becomes three spaces and the
  // digit, after the prefix's own space.
  bridge("{:>4}|", 7);
  Logf copy = network;  // copies share the sink and keep the prefix
  copy("again");
  EXPECT_EQ(capture.Lines(), (Lines{"plain 1", "network: link eth0 is up", "network: bridge:    7|",
                                    "network: again"}));
}

// Nothing is compared here: the test passes if no call throws, as calling an empty std::function
// would.
TEST(LogTest, DiscardLogsNothing) {
  Logf none;
  none("dropped {}", 1);
  Logf::Discard().WithPrefix("x: ")("dropped too");
  Logf empty_sink{Logf::Sink()};
  empty_sink("an empty sink discards as well");
}

TEST(LogTest, CaptureFromManyThreads) {
  LogCapture capture;
  {
    std::vector<std::jthread> loggers;
    for (int t = 0; t < 8; ++t) {
      loggers.emplace_back([log = capture.log(), t] {
        for (int i = 0; i < 100; ++i) log("task {} line {}", t, i);
      });
    }
  }
  // The inner scope has joined the threads, so the 8 times 100 lines are in.
  EXPECT_EQ(capture.Lines().size(), 800u);
  capture.Clear();
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(ChangeLogTest, LogsOnlyChanges) {
  LogCapture capture;
  ChangeLog changes(capture.log().WithPrefix("guest: "));
  struct Step {
    std::string_view state;
    bool logged;
  };
  // Just the last text is remembered, so going back to "starting" after "running" logs again:
  // three lines from six calls.
  const Step steps[] = {
      {"starting", true}, {"starting", false}, {"running", true},
      {"running", false}, {"running", false},  {"starting", true},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(changes.Say("state {}", step.state), step.logged) << step.state;
  }
  EXPECT_EQ(capture.Lines(),
            (Lines{"guest: state starting", "guest: state running", "guest: state starting"}));
}

TEST(ChangeLogTest, KeysAreIndependentAndForgetLogsAgain) {
  LogCapture capture;
  ChangeLog changes(capture.log());
  EXPECT_TRUE(changes.SayFor("wan", "wan {}", "down"));
  EXPECT_TRUE(changes.SayFor("lan", "lan {}", "down"));  // the same state under another key
  EXPECT_FALSE(changes.SayFor("wan", "wan {}", "down"));
  EXPECT_TRUE(changes.Say("wan down"));  // the single slot is a key of its own
  EXPECT_TRUE(changes.SayFor("wan", "wan {}", "up"));
  changes.Forget("lan");
  EXPECT_TRUE(changes.SayFor("lan", "lan {}", "down"));
  // Without an argument this clears the single slot, so the same text logs once more; the other
  // keys keep theirs.
  changes.Forget();
  EXPECT_TRUE(changes.Say("wan down"));
  // Forgetting a key that has no text does nothing.
  changes.Forget("never said");
  EXPECT_EQ(capture.Lines(),
            (Lines{"wan down", "lan down", "wan down", "wan up", "lan down", "wan down"}));
}

}  // namespace
}  // namespace pelmor::base
