/*
 * Runs the stop sequence against a scripted guest, without a control channel, and compares the
 * returned error, the exact order of calls and the log text. The cases cover a working button, a
 * failed button with the guest found down, and a failure of both.
 */
#include "agent/host/machine/guest_stop.h"

#include <gtest/gtest.h>

#include <deque>

#include "testing/log_capture.h"

namespace pelmor::host {
namespace {

using namespace std::chrono_literals;

// Answers each wait and the button from a script; records the graces asked for.
class ScriptedStopper final : public GuestStopper {
 public:
  // Must hold at least one answer before WaitStopped is called, since front() on an empty deque is
  // undefined.
  std::deque<bool> waits;  // one answer per WaitStopped (the last one stays)
  bool button = false;
  std::vector<std::string> calls;

  base::Status Shutdown(const base::Context&, base::Duration) override {
    // The grace is not recorded here, so the expected entry is the bare word.
    calls.push_back("button");
    if (button) return {};
    return base::Fail(base::Error("qmp: no monitor"));
  }
  base::Status WaitStopped(const base::Context&, base::Duration grace) override {
    // The count is divided as nanoseconds, so the default reap of 10 seconds is recorded as "wait
    // 10".
    calls.push_back("wait " + std::to_string(grace.count() / 1'000'000'000));
    const bool down = waits.front();
    if (waits.size() > 1) waits.pop_front();
    if (down) return {};
    return base::Fail(base::Error("still running"));
  }
};

TEST(StopCleanlyTest, PowerOffThenButtonThenALastLook) {
  struct Case {
    const char* name;
    std::deque<bool> waits;
    bool button;
    std::vector<std::string> calls;
    std::string error;
    std::string log;
  };
  const Case cases[] = {
      {"the button stops it", {false}, true, {"button"}, "", "trying the power button"},
      {"the button fails but the guest is down later",
       {true},
       false,
       {"button", "wait 10"},
       "",
       "the request landed, its reply did not"},
      {"nothing works",
       {false},
       false,
       {"button", "wait 10"},
       "no control channel to ask over\nqmp: no monitor",
       "trying the power button"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStopper s;
    s.waits = c.waits;
    s.button = c.button;
    testing::LogCapture log;
    // The null client skips the agent step and its wait, which is why every expected call list
    // starts with the button.
    base::Status st = stopCleanly(base::Context::Background(), s, nullptr, log.log());
    EXPECT_EQ(base::MessageOf(st), c.error);
    EXPECT_EQ(s.calls, c.calls);
    bool logged = false;
    // Searches all lines because the case with the guest already down logs two, and the one it
    // looks for comes second.
    for (const std::string& line : log.Lines()) logged |= line.find(c.log) != std::string::npos;
    EXPECT_TRUE(logged);
  }
}

}  // namespace
}  // namespace pelmor::host
