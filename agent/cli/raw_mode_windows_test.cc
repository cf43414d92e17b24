// The debug shell's raw terminal on Windows: the console modes it switches to, and input that is
// no console, which stays in line mode without a word.
#include "agent/cli/raw_mode_windows.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include "agent/cli/raw_mode.h"
#include "base/win32.h"
#include "testing/scripted_runner.h"
#include "testing/temp_dir.h"

namespace pelmor::cli {
namespace {

// Checks the mode arithmetic alone, as both functions are pure and need no console.
TEST(WindowsRawMode, TheInputLosesLineEditingEchoAndCtrlCAndSpeaksVt) {
  // The bits that rawInputMode clears: 2, 4 and 1, together 7.
  constexpr uint32_t kLineEchoProcessed =
      ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT;
  struct Case {
    std::string name;
    uint32_t mode, want;
  };
  // For the default, 0x1f7 without 7 is 0x1f0, and with the VT input bit 0x200 it becomes 0x3f0. A
  // mode that is already raw comes back unchanged, and bits outside the cleared three are kept.
  for (const Case& c : {
           // A console's default: processed, line and echo input, insert and quick edit.
           Case{"default", 0x1f7, (0x1f7 & ~kLineEchoProcessed) | ENABLE_VIRTUAL_TERMINAL_INPUT},
           Case{"already raw", ENABLE_VIRTUAL_TERMINAL_INPUT, ENABLE_VIRTUAL_TERMINAL_INPUT},
           Case{"mouse and window input stay",
                ENABLE_MOUSE_INPUT | ENABLE_WINDOW_INPUT | ENABLE_LINE_INPUT,
                ENABLE_MOUSE_INPUT | ENABLE_WINDOW_INPUT | ENABLE_VIRTUAL_TERMINAL_INPUT},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::rawInputMode(c.mode), c.want);
  }
  // The output mode only gains the VT bit; nothing is cleared.
  EXPECT_EQ(
      internal::rawOutputMode(ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT),
      ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

// Both descriptors have a valid handle, but GetConsoleMode fails on it, so rawMode returns success
// and an empty restore before it changes any mode.
TEST(WindowsRawMode, InputThatIsNoConsoleStaysInLineModeWithoutAnError) {
  testing::TempDir dir;
  dir.WriteFile("input", "ls\n");
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  // Holds the write end open through the test and closes it at the end.
  base::win32::UniqueHandle keep_write(write_end);
  struct Case {
    std::string name;
    int fd;
  };
  const int file = ::_open(dir.Path("input").c_str(), _O_RDONLY | _O_BINARY);
  // The descriptor takes over read_end, so the _close below also closes the handle; closing it
  // separately would close it twice.
  const int pipe = ::_open_osfhandle(reinterpret_cast<intptr_t>(read_end), _O_RDONLY);
  ASSERT_GE(file, 0);
  ASSERT_GE(pipe, 0);
  for (const Case& c : {Case{"a file", file}, Case{"a pipe", pipe}}) {
    SCOPED_TRACE(c.name);
    testing::ScriptedRunner runner;
    auto [restore, raw] = rawMode(base::Context::Background(), runner, c.fd);
    EXPECT_TRUE(raw) << raw.error().message();
    restore();
    // rawMode ignores its runner on Windows, so nothing may be recorded.
    EXPECT_TRUE(runner.Commands().empty());
  }
  ::_close(file);
  ::_close(pipe);
}

}  // namespace
}  // namespace pelmor::cli
