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
#include "base/strings.h"
#include "testing/helper_program.h"
#include "testing/x_desktop.h"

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

// The helper with `words` on `x`; what it printed.
std::string onDesktop(const testing::XServer& x, const std::vector<std::string>& words) {
  return testing::OnDesktop(x, "pelmor-dialogs", helper(), words);
}

// Shows what `words` of the helper ask on `x`, takes a picture of the screen into `shot` (a
// path on the machine Wine runs on), presses `keys` on the box and returns what the helper
// printed.
std::string answer(const testing::XServer& x, const std::vector<std::string>& words,
                   const std::string& shot, const std::vector<std::string>& keys) {
  std::string shown;
  std::jthread box([&] { shown = onDesktop(x, words); });
  const std::string window = testing::FindXWindow(x, "^Pelmor$", 40s);
  EXPECT_FALSE(window.empty()) << "no window titled Pelmor appeared";
  if (!window.empty()) {
    // Let the box finish painting before the picture.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(testing::Screenshot(x, shot), "");
    std::vector<std::string> press = {"/usr/bin/xdotool", "windowfocus", "--sync", window, "key"};
    press.insert(press.end(), keys.begin(), keys.end());
    EXPECT_EQ(testing::OnHost(press, x.display()), "");
  }
  box.join();
  return std::string(base::TrimSpace(shown));
}

TEST(WindowsDesktop, ConsoleBoxesAndTheTaskDialogOnADesktop) {
  PELMOR_SKIP_WITHOUT_X_PROGRAMS();
  testing::XServer x;
  ASSERT_TRUE(x.WaitUp()) << "Xvfb did not come up on " << x.display();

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
