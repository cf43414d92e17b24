// The desktop's Win32 leaves under Wine: the token's elevation and the shell's "runas" (which
// Wine grants without a prompt), the console checks, and the message boxes and task dialogs,
// shown on an X server of the test's own (Xvfb) and answered with xdotool as a person would.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/install/desktop.h"
#include "base/process.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "base/win32.h"
#include "base/win32_elevation.h"
#include "testing/helper_program.h"
#include "testing/peer.h"

// windows.h names it after MessageBoxW; ours is the interface's.
#undef MessageBox

namespace pelmor::host {
namespace {

using namespace std::chrono_literals;

std::string helper() { return testing::BesideTestBinary("pelmor_desktop_helper.exe"); }

// A program of the machine Wine runs on, through Wine's drive Z:; "" when it is missing.
std::string unixProgram(const std::string& name) {
  const std::string path = "Z:\\usr\\bin\\" + name;
  return std::filesystem::exists(path) ? path : "";
}

base::RunResult runFor(base::Duration within, std::vector<std::string> argv,
                       base::RunOptions options = {}) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), within);
  base::RunResult result = base::Run(ctx, std::move(argv), std::move(options));
  cancel();
  return result;
}

TEST(WindowsDesktop, TheTestRunsUnelevatedAsWinesHouseholdMember) {
  // Wine gives its programs a limited token, as Windows does an administrator's terminal that
  // was not opened as administrator.
  EXPECT_FALSE(ThisMachineElevation()->Elevated());
  EXPECT_EQ(ThisMachineElevation()->Elevated(), base::win32::ProcessElevated());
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
  EXPECT_TRUE(code.error().IsNotExist()) << code.error().message();
}

TEST(WindowsDesktop, ATestWithoutAConsoleIsNoWindowMode) {
  // Wine gives a program started without a terminal no console at all.
  EXPECT_FALSE(ThisMachineConsole()->Windowed());
}

TEST(WindowsDesktop, ATextWithANulShowsNoBox) {
  EXPECT_EQ(ThisMachineDialogs()->MessageBox(std::string("a\0b", 3), kBoxInfo), 0);
}

// An X server of the test's own, alive while the object is and at most two minutes.
class xServer {
 public:
  explicit xServer(const std::string& timeout) {
    for (int n = 300 + static_cast<int>(::GetCurrentProcessId() % 500);; ++n) {
      if (!std::filesystem::exists("Z:\\tmp\\.X" + std::to_string(n) + "-lock")) {
        display_ = ":" + std::to_string(n);
        break;
      }
    }
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop_ = cancel;
    server_ = std::jthread([this, ctx = ctx, timeout] {
      (void)base::Run(ctx, {timeout, "120", "/usr/bin/Xvfb", display_, "-screen", "0",
                            "1024x768x24", "-nolisten", "tcp"});
    });
  }
  // A program outside Wine's session is not in the runner's job, so the server is ended by the
  // process id its lock file names.
  ~xServer() {
    base::Result<std::string> lock =
        base::ReadFile("Z:\\tmp\\.X" + display_.substr(1) + "-lock", 64);
    if (lock) (void)runFor(10s, {unixProgram("kill"), std::string(base::TrimSpace(*lock))});
    stop_();
  }

  const std::string& display() const { return display_; }
  base::RunOptions options() const {
    base::RunOptions o;
    o.env = {{"DISPLAY", display_}};
    o.output = base::OutputMode::kSeparate;
    return o;
  }

 private:
  std::string display_;
  std::function<void()> stop_;
  std::jthread server_;
};

// Shows what `words` of the helper ask on `x`, takes a picture of the screen into `shot` (a
// path on the machine Wine runs on), presses `keys` on the box and returns what the helper
// printed.
// The helper with `words` on `x`: a Windows program started by a Windows program takes the
// display of Wine's session, which has none, so the helper starts on a desktop of its own,
// opened by Wine's own starter with the display in its environment.
base::RunResult onDesktop(const xServer& x, const std::vector<std::string>& words) {
  std::vector<std::string> argv = {unixProgram("wine"), "explorer",
                                   "/desktop=pelmor-dialogs,1024x768", helper()};
  argv.insert(argv.end(), words.begin(), words.end());
  return runFor(60s, argv, x.options());
}

std::string answer(const xServer& x, const std::string& xdotool, const std::string& xwd,
                   const std::vector<std::string>& words, const std::string& shot,
                   const std::vector<std::string>& keys) {
  base::RunResult shown;
  std::jthread box([&] { shown = onDesktop(x, words); });

  std::string window;
  for (const auto deadline = std::chrono::steady_clock::now() + 40s;
       window.empty() && std::chrono::steady_clock::now() < deadline;) {
    base::RunResult found = runFor(10s, {xdotool, "search", "--name", "^Pelmor$"}, x.options());
    if (found.ok()) window = std::string(base::TrimSpace(base::SplitLines(found.output)[0]));
    if (window.empty()) std::this_thread::sleep_for(200ms);
  }
  EXPECT_FALSE(window.empty()) << "no window titled Pelmor appeared";
  if (!window.empty()) {
    // Let the box finish painting before the picture.
    std::this_thread::sleep_for(1s);
    base::RunResult picture = runFor(20s, {xwd, "-root", "-silent", "-out", shot}, x.options());
    EXPECT_TRUE(picture.ok()) << picture.status.error().message() << picture.error_output;
    std::vector<std::string> press = {xdotool, "windowfocus", "--sync", window, "key"};
    press.insert(press.end(), keys.begin(), keys.end());
    base::RunResult pressed = runFor(20s, press, x.options());
    EXPECT_TRUE(pressed.ok()) << pressed.status.error().message() << pressed.error_output;
  }
  box.join();
  return std::string(base::TrimSpace(shown.output));
}

TEST(WindowsDesktop, ConsoleBoxesAndTheTaskDialogOnADesktop) {
  const std::string xvfb = unixProgram("Xvfb"), xdotool = unixProgram("xdotool"),
                    xwd = unixProgram("xwd"), timeout = unixProgram("timeout");
  if (xvfb.empty() || xdotool.empty() || xwd.empty() || unixProgram("wine").empty()) {
    PELMOR_SKIP_WITHOUT_PEER("Xvfb, xdotool and xwd (Debian's xvfb, xdotool, x11-apps)");
  }
  xServer x(timeout);
  bool up = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;
       !up && std::chrono::steady_clock::now() < deadline;) {
    up = runFor(5s, {xdotool, "getdisplaygeometry"}, x.options()).ok();
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up) << "Xvfb did not come up on " << x.display();

  // A console window of its own, as Windows opens for a command started from its desktop.
  EXPECT_EQ(onDesktop(x, {"own-console"}).output, "windowed\nquick-edit off\n");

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
    EXPECT_EQ(answer(x, xdotool, xwd, c.words, shot, c.keys), c.printed);
    EXPECT_GT(std::filesystem::file_size("Z:" + shot), 1024u * 768u);
  }
}

}  // namespace
}  // namespace pelmor::host
