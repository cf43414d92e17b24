/*
 * Drives InstallWait without real waiting: each sleep on the fake clock calls back into the test,
 * which changes the log as a running agent would. Commands go to a scripted runner, the link to a
 * string stream and messages to a capture. The three tests end the wait by a link, by a refusal
 * and by the deadline.
 */
#include "agent/host/install/install_wait.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/scripted_runner.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

// A clock whose every sleep also lets the test's "agent" write its next log lines.
class agentClock final : public base::Clock {
 public:
  explicit agentClock(std::function<void(int)> tick) : tick_(std::move(tick)) {}
  base::Time Now() override { return clock_.Now(); }
  base::SteadyTime SteadyNow() override { return clock_.SteadyNow(); }
  bool Sleep(const base::Context& ctx, base::Duration d) override {
    // A sleep that was cut short counts no tick and writes nothing to the log.
    if (!clock_.Sleep(ctx, d)) return false;
    // Ticks count from 1 and the callback runs after the sleep, so its lines are there for the
    // read that follows.
    tick_(++ticks_);
    return true;
  }
  int ticks_ = 0;

 private:
  testing::FakeClock clock_;
  std::function<void(int)> tick_;
};

void append(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::app) << text;
}

TEST(InstallWait, PrintsTheLinkOnceTheNodeIsHealthyReadingARotatedLogFromItsStart) {
  testing::TempDir dir;
  const std::string log = dir.Path("pelmor-agent.log");
  // This line has 71 characters and the rotated one 36, so the log ends up shorter than the mark
  // and must be read from its start.
  append(log, "an old line from before the install, long enough to outlast a rotation\n");
  agentClock clock([&](int tick) {
    // Tick 1 matches neither search, which makes the wait go round once more.
    if (tick == 1) append(log, "status: primary=false healthy=false\n");
    // Rotated: the new file is shorter than the mark.
    if (tick == 2) std::ofstream(log, std::ios::trunc) << "status: primary=true x healthy=true\n";
  });
  testing::ScriptedRunner runner;
  // The output ends in two newlines, while the stream below must hold just one: the wait trims the
  // end and adds its own.
  runner.Expect({"/p/agent/pelmor-agent.exe", "open"}).Output("https://node/one-time\n\n");
  std::ostringstream out;
  testing::LogCapture say;
  InstallWaitDeps d{.agent_log = log,
                    .agent_program = "/p/agent/pelmor-agent.exe",
                    .runner = runner,
                    .out = out,
                    .clock = clock};
  ASSERT_TRUE(InstallWait(base::Context::Background(), d, say.log()));
  EXPECT_EQ(out.str(), "https://node/one-time\n");
  EXPECT_EQ(clock.ticks_, 2);
  EXPECT_EQ(say.Lines(),
            (std::vector<std::string>{"installed. pelmor is starting (up to 3 minutes)...",
                                      "your Pelmor dashboard is ready:", "",
                                      "another link, any time: Open Pelmor, on the Pelmor icon in "
                                      "the taskbar -- or pelmor open, in a terminal"}));
}

TEST(InstallWait, ARefusedAddressEndsTheWaitWithTheAgentsSentence) {
  testing::TempDir dir;
  const std::string log = dir.Path("pelmor-agent.log");
  // The refusal is there at the first poll. The time in front of it must not reach the error
  // message, which begins after "refused: ".
  agentClock clock([&](int) {
    append(log, "12:00 network: refused: 192.168.1.20 is in use by another device\n");
  });
  // Nothing is scripted, because a refusal returns before `open` would be run.
  testing::ScriptedRunner runner;
  std::ostringstream out;
  testing::LogCapture say;
  InstallWaitDeps d{
      .agent_log = log, .agent_program = "a", .runner = runner, .out = out, .clock = clock};
  base::Status s = InstallWait(base::Context::Background(), d, say.log());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "pelmor is installed but cannot serve your home: 192.168.1.20 is in use by another "
            "device");
}

TEST(InstallWait, NoHealthyLineInThreeMinutesIsStillSuccess) {
  testing::TempDir dir;
  agentClock clock([](int) {});
  testing::ScriptedRunner runner;
  std::ostringstream out;
  testing::LogCapture say;
  // The log never exists, so the mark is 0 and each read gives an empty text.
  InstallWaitDeps d{.agent_log = dir.Path("absent.log"),
                    .agent_program = "a",
                    .runner = runner,
                    .out = out,
                    .clock = clock};
  ASSERT_TRUE(InstallWait(base::Context::Background(), d, say.log()));
  // 180 seconds in polls of 5 make 36 sleeps: the last begins at 175, and at 180 the loop's "less
  // than the deadline" no longer holds.
  EXPECT_EQ(clock.ticks_, 36);
  EXPECT_EQ(say.Lines().back(),
            "pelmor is still starting. once it answers, get a one-time link to the Pelmor "
            "dashboard with: Open Pelmor, on the Pelmor icon in the taskbar -- or pelmor open, in "
            "a terminal");
  EXPECT_TRUE(out.str().empty());
}

}  // namespace
}  // namespace pelmor::host
