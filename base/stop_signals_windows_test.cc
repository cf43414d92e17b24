#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/stop_signals.h"
#include "base/win32.h"

namespace pelmor::base {
namespace {

using namespace std::chrono_literals;

// A console's Ctrl-Break reaches the watcher, which cancels the work. Wine 8 makes the console
// but refuses to raise its events (README, Windows section).
TEST(StopSignalsWindowsOnlyTest, ConsoleBreakEndsTheWork) {
  // A process of its own console, so that the event reaches this process only.
  ::FreeConsole();
  ASSERT_TRUE(::AllocConsole()) << win32::LastError("AllocConsole").message();
  BlockStopSignals();
  auto start = std::chrono::steady_clock::now();
  Status result = UntilStopSignal([](const Context& ctx) -> Status {
    if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {
      return Fail(win32::LastError("GenerateConsoleCtrlEvent"));
    }
    if (ctx.WaitFor(10s)) return Fail(Error("no stop came"));
    return ctx.Err();
  });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(kErrCanceled)) << result.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace pelmor::base
