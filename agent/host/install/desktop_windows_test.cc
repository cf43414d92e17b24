// The desktop's Win32 leaves under Wine: the token's elevation and the shell's "runas" (which
// Wine grants without a prompt), the console checks, and the message boxes and task dialogs,
// shown on an X server of the test's own (Xvfb) and answered with xdotool as a person would.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cwchar>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/install/desktop.h"
#include "base/read_file.h"
#include "base/runner.h"
#include "base/strings.h"
#include "base/win32.h"
#include "base/windows_command_line.h"
#include "testing/helper_program.h"
#include "testing/peer.h"

// windows.h names it after MessageBoxW; ours is the interface's.
#undef MessageBox

namespace pelmor::host {
namespace {

using namespace std::chrono_literals;

std::string helper() { return testing::BesideTestBinary("pelmor_desktop_helper.exe"); }

TEST(WindowsDesktop, WinesProgramsRunWithAnElevatedToken) {
  // Wine's answer: its programs run as an administrator whose token is elevated, as a terminal
  // opened as administrator is on Windows (the unelevated case is in the README's list).
  EXPECT_TRUE(ThisMachineElevation()->Elevated());
}

TEST(WindowsDesktop, RunasStartsTheProgramElevatedAndPassesItsExitCode) {
  std::unique_ptr<Elevation> elevation = ThisMachineElevation();
  EXPECT_EQ(elevation->RunElevated(helper(), "elevated"), 0);
  struct Case {
    std::string parameters;
    int code;
  };
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 7", 7}, Case{"exit 3010", 3010},
                        Case{"\"exit\" \"1223\"", 1223}}) {
    SCOPED_TRACE(c.parameters);
    base::Result<int> code = elevation->RunElevated(helper(), c.parameters);
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_EQ(*code, c.code);
  }
}

TEST(WindowsDesktop, AProgramThatCannotStartIsNoDeclinedPrompt) {
  base::Result<int> code =
      ThisMachineElevation()->RunElevated("C:\\no\\such\\program.exe", "uninstall");
  ASSERT_FALSE(code);
  EXPECT_FALSE(code.error().Is(kErrPromptDeclined)) << code.error().message();
  EXPECT_TRUE(code.error().message().starts_with("ShellExecuteExW C:\\no\\such\\program.exe: "))
      << code.error().message();
}

TEST(WindowsDesktop, ATestWithoutAConsoleIsNoWindowMode) {
  // Wine gives a program started without a terminal no console at all.
  EXPECT_FALSE(ThisMachineConsole()->Windowed());
}

TEST(WindowsDesktop, ATextWithANulShowsNoBox) {
  EXPECT_EQ(ThisMachineDialogs()->MessageBox(std::string("a\0b", 3), kBoxInfo), 0);
}

// Runs programs of the machine Wine runs on (argv[0] a path there, "/usr/bin/xdotool"), which
// the process runner cannot: under Wine such a process joins no job object, takes the Windows
// environment of its parent rather than the block it is given, writes to the parent's own
// output rather than to the handles it is given, and leaves no handle to wait on. So a fixed
// shell line (the words come to it as arguments, never as text of it) runs the program into a
// file and marks its end by renaming the file; the answer is that file's text, and the exit is
// 0 whenever the program came to an end.
class hostRunner final : public base::CommandRunner {
 public:
  base::RunResult Run(const base::Context& ctx, std::vector<std::string> argv,
                      base::RunOptions options = {}) override {
    static std::mutex environment;
    static std::atomic<int> serial{0};
    base::RunResult result;
    const std::string out =
        fmt::format("/tmp/pelmor-desktop-{}-{}.out", ::GetCurrentProcessId(), serial++);
    std::vector<std::string> shell = {"Z:\\bin\\sh", "-c",
                                      "\"$@\" >\"$0.part\" 2>&1; mv \"$0.part\" \"$0\"", out};
    shell.insert(shell.end(), argv.begin(), argv.end());
    std::wstring command = base::win32::Wide(base::WindowsCommandLine(shell));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    BOOL started;
    {
      std::lock_guard lock(environment);
      for (const auto& [key, value] : options.env) {
        ::SetEnvironmentVariableW(base::win32::Wide(key).c_str(), base::win32::Wide(value).c_str());
      }
      started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 nullptr, &startup, &process);
      for (const auto& [key, value] : options.env) {
        ::SetEnvironmentVariableW(base::win32::Wide(key).c_str(), nullptr);
      }
    }
    if (!started) {
      result.status = base::Fail(base::win32::LastError("fork/exec", argv[0]));
      return result;
    }
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
    while (!std::filesystem::exists("Z:" + out)) {
      if (!ctx.WaitFor(50ms)) {
        result.status = base::Fail(ctx.Err().error());
        return result;
      }
    }
    result.output = base::ReadFile("Z:" + out).value_or("");
    std::filesystem::remove("Z:" + out);
    result.exit = base::ExitInfo::Exited(0);
    return result;
  }
};

// A program of the host with the display `display`, given a minute; what it printed.
std::string onHost(std::vector<std::string> argv, const std::string& display,
                   const base::Context& ctx = base::Context::Background()) {
  auto [bounded, cancel] = base::WithTimeout(ctx, std::chrono::minutes(1));
  hostRunner runner;
  base::RunOptions options;
  options.env = {{"DISPLAY", display}};
  base::RunResult result = runner.Run(bounded, std::move(argv), std::move(options));
  cancel();
  return result.output;
}

// An X server of the test's own, alive while the object is and at most two minutes.
class xServer {
 public:
  xServer() {
    for (int n = 300 + static_cast<int>(::GetCurrentProcessId() % 500);; ++n) {
      if (!std::filesystem::exists("Z:\\tmp\\.X" + std::to_string(n) + "-lock")) {
        display_ = ":" + std::to_string(n);
        break;
      }
    }
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop_ = cancel;
    server_ = std::jthread([this, ctx = ctx] {
      (void)onHost({"/usr/bin/timeout", "120", "/usr/bin/Xvfb", display_, "-screen", "0",
                    "1024x768x24", "-nolisten", "tcp"},
                   display_, ctx);
    });
  }
  // Ended by the process id its lock file names, which ends the run that started it (and that
  // run clears its output file); a server that never came up is left to its two minutes.
  ~xServer() {
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
      base::Result<std::string> lock =
          base::ReadFile("Z:\\tmp\\.X" + display_.substr(1) + "-lock", 64);
      if (!lock) continue;
      (void)onHost({"/usr/bin/kill", std::string(base::TrimSpace(*lock))}, display_);
      return;
    }
    stop_();
  }

  const std::string& display() const { return display_; }
  // Whether clients reach it yet.
  bool Up() const { return !onHost({"/usr/bin/xdotool", "getdisplaygeometry"}, display_).empty(); }

 private:
  std::string display_;
  std::function<void()> stop_;
  std::jthread server_;
};

// The helper with `words` on `x`; what it printed. A Windows program started by a Windows
// program takes the display of Wine's session, which has none, so the helper starts on a desktop
// of its own, opened by Wine's own starter with the display in its environment.
std::string onDesktop(const xServer& x, const std::vector<std::string>& words) {
  std::vector<std::string> argv = {"/usr/bin/wine", "explorer", "/desktop=pelmor-dialogs,1024x768",
                                   helper()};
  argv.insert(argv.end(), words.begin(), words.end());
  return onHost(std::move(argv), x.display());
}

// Shows what `words` of the helper ask on `x`, takes a picture of the screen into `shot` (a
// path on the machine Wine runs on), presses `keys` on the box and returns what the helper
// printed.
std::string answer(const xServer& x, const std::vector<std::string>& words, const std::string& shot,
                   const std::vector<std::string>& keys) {
  std::string shown;
  std::jthread box([&] { shown = onDesktop(x, words); });
  std::string window;
  for (const auto deadline = std::chrono::steady_clock::now() + 40s;
       window.empty() && std::chrono::steady_clock::now() < deadline;) {
    const std::string found =
        onHost({"/usr/bin/xdotool", "search", "--name", "^Pelmor$"}, x.display());
    if (!found.empty()) window = std::string(base::TrimSpace(base::SplitLines(found)[0]));
    if (window.empty()) std::this_thread::sleep_for(200ms);
  }
  EXPECT_FALSE(window.empty()) << "no window titled Pelmor appeared";
  if (!window.empty()) {
    // Let the box finish painting before the picture.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(onHost({"/usr/bin/xwd", "-root", "-silent", "-out", shot}, x.display()), "");
    std::vector<std::string> press = {"/usr/bin/xdotool", "windowfocus", "--sync", window, "key"};
    press.insert(press.end(), keys.begin(), keys.end());
    EXPECT_EQ(onHost(press, x.display()), "");
  }
  box.join();
  return std::string(base::TrimSpace(shown));
}

TEST(WindowsDesktop, ConsoleBoxesAndTheTaskDialogOnADesktop) {
  for (const char* program : {"Xvfb", "xdotool", "xwd", "wine"}) {
    if (!std::filesystem::exists(std::string("Z:\\usr\\bin\\") + program)) {
      PELMOR_SKIP_WITHOUT_PEER(
          "Xvfb, xdotool, xwd and wine (Debian's xvfb, xdotool, x11-apps, "
          "wine)");
    }
  }
  xServer x;
  bool up = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;
       !up && std::chrono::steady_clock::now() < deadline;) {
    up = x.Up();
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up) << "Xvfb did not come up on " << x.display();

  // A console window of its own, as Windows opens for a command started from its desktop.
  std::string own = onDesktop(x, {"own-console"});
  std::erase(own, '\r');
  EXPECT_EQ(own, "windowed\nquick-edit off\n");

  // The pictures stay for a person to look at: xwd files, `xwdtopnm | pnmtopng` shows them.
  const std::string shots = "/tmp/pelmor-desktop-shots";
  std::filesystem::create_directories("Z:" + shots);
  const std::string deletion =
      "Delete your apps and their data for good?\n\nEverything your apps keep, such as their "
      "settings and history, is deleted with Pelmor. This cannot be undone.\n\nYes deletes them "
      "with Pelmor. No cancels, and nothing is uninstalled.";
  const std::string instruction = "Uninstall Pelmor?";
  const std::string content =
      "This stops Pelmor and removes it from this computer.\n\nYour apps and their data are "
      "kept unless you tick the box below, so installing Pelmor again picks up where you left "
      "off.";
  const std::string check = "Also delete my apps and their data. This cannot be undone.";
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::vector<std::string> keys;
    std::string printed;
  };
  const std::vector<Case> cases = {
      // No is the default of the warning box: Enter declines, Y confirms.
      {"warning-enter", {"box", "308", deletion}, {"Return"}, "7"},
      {"warning-yes", {"box", "308", deletion}, {"y"}, "6"},
      {"question-no", {"box", "36", instruction + "\n\n" + content}, {"n"}, "7"},
      {"error-ok",
       {"box", "16", "Pelmor was not uninstalled: run it in a terminal opened as administrator."},
       {"Return"},
       "1"},
      {"info-ok", {"box", "64", "Pelmor is uninstalled."}, {"Return"}, "1"},
      // "Uninstall" is the task dialog's default; Escape cancels; the tick comes back.
      {"task-uninstall", {"task", "0", instruction, content, check}, {"Return"}, "1 0"},
      {"task-ticked", {"task", "1", instruction, content, check}, {"Return"}, "1 1"},
      {"task-escape", {"task", "1", instruction, content, check}, {"Escape"}, "0 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shot = shots + "/" + c.name + ".xwd";
    std::filesystem::remove("Z:" + shot);
    EXPECT_EQ(answer(x, c.words, shot, c.keys), c.printed);
    EXPECT_TRUE(std::filesystem::exists("Z:" + shot));
  }
}

}  // namespace
}  // namespace pelmor::host
