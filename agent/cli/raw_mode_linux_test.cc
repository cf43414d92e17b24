/*
 * Checks the order in which rawMode runs stty: read the settings with -g, switch with "raw -echo",
 * and put the saved settings back. The commands go to a scripted runner, so no real stty runs, but
 * the descriptor is a real pseudo-terminal because rawMode asks isatty first. The tests cover a
 * switch that fails, a caller that ends in the middle, and input that is no terminal.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "agent/cli/raw_mode.h"
#include "testing/scripted_runner.h"

namespace pelmor::cli {
namespace {

// A terminal of the test's own: rawMode runs stty only on one.
class Pty {
 public:
  // A failure at any step leaves slave_ at -1, which the tests catch with ASSERT_GE on fd().
  // O_NOCTTY keeps the terminal from becoming the test process's controlling one.
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  int fd() const { return slave_; }

 private:
  int master_ = -1;
  int slave_ = -1;
};

using Commands = std::vector<std::vector<std::string>>;

TEST(RawModeTest, AFailedSwitchPutsTheSavedSettingsBack) {
  Pty pty;
  ASSERT_GE(pty.fd(), 0);
  testing::ScriptedRunner runner;
  runner.Expect({"stty", "-g"}).Output("500:5:bf:8a3b\n");
  // Killed part way: some settings may already have changed.
  runner.Expect({"stty", "raw", "-echo"}).Signal(SIGKILL);
  // rawMode runs this itself before it returns the error; the caller's restore has no part in it.
  runner.Expect({"stty", "500:5:bf:8a3b"});
  auto [restore, status] = rawMode(base::Context::Background(), runner, pty.fd());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "stty [raw -echo]: signal: killed");
  EXPECT_EQ(runner.Commands(),
            (Commands{{"stty", "-g"}, {"stty", "raw", "-echo"}, {"stty", "500:5:bf:8a3b"}}));
  restore();  // nothing more to put back
  EXPECT_EQ(runner.Commands().size(), 3u);
}

TEST(RawModeTest, TheCallersEndDuringTheSwitchDoesNotCutItShort) {
  Pty pty;
  ASSERT_GE(pty.fd(), 0);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  testing::ScriptedRunner runner;
  // Cancelling inside the first reply places the caller's end exactly between the read and the
  // switch. rawMode runs the later commands on contexts that do not derive from ctx.
  runner.Expect({"stty", "-g"}).Reply([&cancel](const testing::RecordedCall&) {
    cancel();  // the caller ends right after the settings are read
    base::RunResult saved;
    saved.output = "500:5:bf:8a3b\n";
    return saved;
  });
  runner.Expect({"stty", "raw", "-echo"});
  runner.Expect({"stty", "500:5:bf:8a3b"});
  auto [restore, status] = rawMode(ctx, runner, pty.fd());
  ASSERT_TRUE(status) << status.error().message();
  restore();
  EXPECT_EQ(runner.Commands(),
            (Commands{{"stty", "-g"}, {"stty", "raw", "-echo"}, {"stty", "500:5:bf:8a3b"}}));
  EXPECT_TRUE(runner.Verify()) << runner.Verify().error().message();
}

TEST(RawModeTest, InputThatIsNoTerminalRunsNothing) {
  int fds[2];
  // A pipe fails the isatty check, so rawMode returns before its first stty.
  ASSERT_EQ(::pipe(fds), 0);
  testing::ScriptedRunner runner;
  auto [restore, status] = rawMode(base::Context::Background(), runner, fds[0]);
  EXPECT_TRUE(status);
  // The restore can still be called; here it does nothing.
  restore();
  EXPECT_TRUE(runner.Commands().empty());
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace pelmor::cli
