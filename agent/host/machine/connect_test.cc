/*
 * Checks how connectAndHandshake and reconnect wait, retry and give up, against a guest on a real
 * socket in a temporary folder. Time is faked: FakeWaits records each time-out asked for and moves
 * the clock on, so a window of 30 s passes in a few real seconds. The recorded time-outs and
 * sleeps, together with what the guest saw, show how often each step ran.
 */
#include "agent/host/machine/connect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/guestfirmware/conn.h"
#include "testing/fake_clock.h"
#include "testing/guestagent/client/socket_guest.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using namespace std::chrono_literals;
using testing::GuestAnswer;
using testing::SeenRequest;

const base::Context kCtx = base::Context::Background();

// Waits on a fake clock whose time-outs move it on by their length and end after a few real
// milliseconds, so that a greeting reaches the guest and still runs out at once.
struct FakeWaits {
  testing::FakeClock clock;
  std::vector<base::Duration> timeouts;
  // The returned waits point back into this object, so it has to outlive the call they are passed
  // to.
  ChannelWaits waits() {
    ChannelWaits w;
    w.clock = &clock;
    w.timeout = [this](const base::Context& ctx, base::Duration d) {
      timeouts.push_back(d);
      // The clock moves when a time-out is created, not when it ends, so even a greeting answered
      // at once costs its full 5 s of fake time.
      clock.Advance(d);
      // Long enough in real time for a greeting the guest answers to arrive on a loaded machine;
      // only the silent ones wait it out.
      return base::WithTimeout(ctx, 500ms);
    };
    return w;
  }
};

TEST(ConnectAndHandshakeTest, GreetsAgainOnlyWhileAGreetingRunsOutOfTime) {
  struct Case {
    std::string name;
    GuestAnswer hello;
    size_t greetings;
    // Empty means the text is not pinned and the error only has to be of the channel-down kind.
    std::string error;
  };
  const std::vector<Case> cases{
      // Six greetings of 5 s fill the 30 s window.
      {"silent guest", GuestAnswer::Silent(), 6,
       "guestagent: handshake: context deadline exceeded"},
      {"dropped channel", GuestAnswer::HangUp(), 1, ""},
      {"refused greeting", GuestAnswer::Fail("hello: not ready"), 1,
       "guestagent: handshake: hello: not ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::SocketGuest guest(dir.Path("control.sock"));
    guest.Answer([&c](const SeenRequest&) { return c.hello; });
    FakeWaits fake;
    auto client = connectAndHandshake(kCtx, dir.Path("control.sock"), fake.waits());
    ASSERT_FALSE(client.has_value());
    if (c.error.empty()) {
      EXPECT_TRUE(client.error().Is(guestfirmware::kErrChannelDown)) << client.error().message();
    } else {
      EXPECT_EQ(client.error().message(), c.error);
    }
    // One time-out is created per greeting, so the list gives both their number and their length.
    EXPECT_EQ(fake.timeouts, std::vector<base::Duration>(c.greetings, 5s));
    EXPECT_EQ(guest.Verbs(), std::vector<std::string>(c.greetings, "hello"));
    // A single connection shows that repeated greetings reuse the channel instead of dialing
    // again.
    EXPECT_EQ(guest.Connections(), 1);
  }
}

TEST(ConnectAndHandshakeTest, AGuestThatWakesUpInsideTheWindowIsGreeted) {
  testing::TempDir dir;
  testing::SocketGuest guest(dir.Path("control.sock"));
  // The counter lives in the lambda: requests one and two get silence, the third an answer. By
  // then the fake clock has moved 15 s, well inside the window of 30 s.
  guest.Answer([n = 0](const SeenRequest&) mutable {
    return ++n < 3 ? GuestAnswer::Silent() : GuestAnswer::Ok(std::string(testing::kTestHello));
  });
  FakeWaits fake;
  auto client = connectAndHandshake(kCtx, dir.Path("control.sock"), fake.waits());
  ASSERT_TRUE(client.has_value()) << client.error().message();
  EXPECT_EQ((*client)->Bundle(), "test-bundle");
  EXPECT_EQ(fake.timeouts.size(), 3u);
}

TEST(ConnectAndHandshakeTest, ADialThatFailsIsNotRetried) {
  testing::TempDir dir;
  FakeWaits fake;
  auto client = connectAndHandshake(kCtx, dir.Path("absent.sock"), fake.waits());
  ASSERT_FALSE(client.has_value());
  EXPECT_TRUE(client.error().IsNotExist()) << client.error().message();
  // No time-out and no sleep means the call ended at the dial, before any greeting.
  EXPECT_TRUE(fake.timeouts.empty());
  EXPECT_TRUE(fake.clock.Sleeps().empty());
}

TEST(ReconnectTest, WaitsDoublingUpTo16sBeforeEveryAttempt) {
  testing::TempDir dir;
  auto [ctx, cancel] = base::WithCancel(kCtx);
  int failures = 0;
  base::Logf log([&](std::string_view line) {
    // Cancelling from the log callback ends the context right after the sixth failure, before the
    // loop goes back to sleep. That makes the number of attempts exact without any real timing.
    if (line.starts_with("reconnect attempt ") && ++failures == 6) cancel();
  });
  FakeWaits fake;
  auto client = reconnect(ctx, dir.Path("absent.sock"), log, fake.waits());
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().message(), "context canceled");
  // The seventh wait is refused by the ended context.
  EXPECT_EQ(fake.clock.Sleeps(), (std::vector<base::Duration>{1s, 2s, 4s, 8s, 16s, 16s, 16s}));
}

TEST(ReconnectTest, LogsEachFailedAttemptAndTheOneThatSucceeds) {
  testing::TempDir dir;
  const std::string path = dir.Path("control.sock");
  testing::LogCapture logs;
  // Declared before the log callback, which creates it later: until then no socket exists at
  // `path` and the dials fail.
  std::optional<testing::SocketGuest> guest;
  int failures = 0;
  base::Logf log([&](std::string_view line) {
    // The line goes in as an argument, not as the format, so braces in an error text are not taken
    // for placeholders.
    logs.log()("{}", line);
    // The guest appears while the second failure is being logged, so the third attempt is the
    // first that can find it.
    if (line.starts_with("reconnect attempt ") && ++failures == 2) guest.emplace(path);
  });
  FakeWaits fake;
  auto client = reconnect(kCtx, path, log, fake.waits());
  ASSERT_TRUE(client.has_value()) << client.error().message();
  std::vector<std::string> lines = logs.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "reconnect attempt 1 failed: dial unix " + path +
                          ": connect: no such file or directory");
  EXPECT_TRUE(lines[1].starts_with("reconnect attempt 2 failed: "));
  EXPECT_EQ(lines[2], "control channel reconnected (attempt 3)");
  // One sleep before each of the three attempts, the first included, and none after the success.
  EXPECT_EQ(fake.clock.Sleeps(), (std::vector<base::Duration>{1s, 2s, 4s}));
}

}  // namespace
}  // namespace pelmor::host
