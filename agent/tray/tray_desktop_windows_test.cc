// The icon on a Wine desktop of its own, on an X server of the test's own (Xvfb): Wine's
// taskbar shows notification icons, so the icon is clicked there with xdotool as a person would,
// its menu chosen from by keys, and each state's picture taken with xwd. The icon runs in a helper
// with a scripted agent that writes what happens into a log; the real pelmor-tray.exe starts,
// shows that the agent is starting (Wine has no Unix sockets, so no agent ever answers) and ends
// on WM_CLOSE.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/read_file.h"
#include "base/strings.h"
#include "base/win32.h"
#include "testing/helper_program.h"
#include "testing/x_desktop.h"

namespace pelmor::tray {
namespace {

using namespace std::chrono_literals;

// Wine's taskbar puts the first notification icon at the right end of its bar, at the bottom of
// the 1024 × 768 desktop.
constexpr char kIconX[] = "1013";
constexpr char kIconY[] = "758";
// The pictures stay for a person to look at: `xwdtopnm | pnmtopng` shows them.
constexpr char kShots[] = "/tmp/pelmor-tray-shots";

std::string helper() { return testing::BesideTestBinary("pelmor_tray_helper.exe"); }

// The helper's log, a file of the build machine.
class helperLog {
 public:
  explicit helperLog(const std::string& name)
      : path_("/tmp/pelmor-tray-" + std::to_string(::GetCurrentProcessId()) + "-" + name + ".log") {
    std::filesystem::remove("Z:" + path_);
  }
  // A helper that is still ending may hold it a moment longer: it is then left behind.
  ~helperLog() {
    std::error_code ignored;
    std::filesystem::remove("Z:" + path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::vector<std::string> Lines() const {
    return base::SplitLines(base::ReadFile("Z:" + path_).value_or(""));
  }
  // Waits up to 30 s for a line `line` after the first `after` lines; the number of lines up
  // to and with it, or 0 when it never came. (A program on a desktop already open has its
  // output lost: what it does is told here.)
  std::size_t WaitFor(const std::string& line, std::size_t after = 0) const {
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
      const std::vector<std::string> lines = Lines();
      for (std::size_t i = after; i < lines.size(); ++i) {
        if (lines[i] == line) return i + 1;
      }
    }
    ADD_FAILURE() << "no line \"" << line << "\" in the helper's log after line " << after << ":\n"
                  << base::Join(Lines(), "\n");
    return 0;
  }

 private:
  std::string path_;
};

class TrayDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMOR_SKIP_WITHOUT_X_PROGRAMS();
    x_ = std::make_unique<testing::XServer>();
    ASSERT_TRUE(x_->WaitUp()) << "Xvfb did not come up on " << x_->display();
    std::filesystem::create_directories(std::string("Z:") + kShots);
  }

  // A program of the test's desktop; what it printed.
  std::string onDesktop(const std::string& program, const std::vector<std::string>& words) {
    // A desktop of each test's own: one the last test's server took down is never reused.
    const std::string desktop = std::string("pelmor-tray-") +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return testing::OnDesktop(*x_, desktop, program, words);
  }
  std::string xdotool(std::vector<std::string> words) {
    words.insert(words.begin(), "/usr/bin/xdotool");
    return testing::OnHost(std::move(words), x_->display());
  }
  void shot(const std::string& name) {
    // Let the taskbar and the menu finish painting first.
    std::this_thread::sleep_for(1s);
    const std::string path = std::string(kShots) + "/" + name + ".xwd";
    std::filesystem::remove("Z:" + path);
    EXPECT_EQ(testing::Screenshot(*x_, path), "");
    EXPECT_TRUE(std::filesystem::exists("Z:" + path)) << path;
  }

  std::unique_ptr<testing::XServer> x_;
};

TEST_F(TrayDesktopTest, EachEventArrivesThroughItsMessageAndASecondStartForwardsTheLaunch) {
  std::string printed = onDesktop(helper(), {"events"});
  std::erase(printed, '\r');
  EXPECT_EQ(printed,
            "second 0 0\n"
            "launch size click click menu toast-click refresh restarted size size close\n"
            "window 0\n"
            "again 1\n");
}

TEST_F(TrayDesktopTest, TheIconItsMenuAndAChoiceReachTheStateMachine) {
  helperLog log("icon");
  std::string printed;
  std::jthread icon([&] { printed = onDesktop(helper(), {"icon", log.path()}); });

  // Drawn at Wine's 16 pixels, added as starting, then the first reading at once.
  std::size_t at = log.WaitFor("instance first");
  at = log.WaitFor("icons 16", at);
  at = log.WaitFor("add working Pelmor is starting", at);
  at = log.WaitFor("icon serving Pelmor is running", at);
  shot("serving");

  // What a person does at the icon, and what the icon does in turn. The menu opens on a right
  // click; Up wraps to its last line, the action. Stopped, the menu offers Start, after which
  // the agent serves with an alert; a left click asks for the dashboard, whose refusal is a toast.
  struct Step {
    std::string button;
    std::string menu;  // the menu that opens, whose last line is chosen; empty for none
    std::vector<std::string> then;
    std::string shot;
  };
  const std::vector<Step> steps = {
      {"3",
       "menu |Open Pelmor |- |Stop Pelmor",
       {"choice 2", "directive stop", "icon stopped Pelmor is stopped"},
       "stopped"},
      {"3",
       "menu |Open Pelmor |- |Start Pelmor",
       {"choice 3", "start", "icon degraded 1 alert needs your attention"},
       "degraded"},
      {"1", "", {"directive dashboard", "toast the dashboard is not here"}, "toast"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.shot);
    xdotool({"mousemove", kIconX, kIconY, "click", step.button});
    if (!step.menu.empty()) {
      at = log.WaitFor(step.menu, at);
      shot("menu-before-" + step.shot);
      xdotool({"key", "Up", "Return"});
    }
    for (const std::string& line : step.then) at = log.WaitFor(line, at);
    shot(step.shot);
  }

  // A second start with --open ends at once and the first begins the launch: the agent serves,
  // so the dashboard is asked for, and its refusal is a message box, since the user waits.
  helperLog second("second");
  onDesktop(helper(), {"icon", second.path(), "--open"});
  second.WaitFor("instance second");
  at = log.WaitFor("directive dashboard", at);
  at = log.WaitFor("box the dashboard is not here", at);
  const std::string box = testing::FindXWindow(*x_, "^Pelmor$", 20s);
  ASSERT_FALSE(box.empty()) << "no message box titled Pelmor appeared";
  shot("launch-box");
  xdotool({"windowfocus", "--sync", box, "key", "Return"});
  at = log.WaitFor("box closed", at);

  helperLog closing("close");
  onDesktop(helper(), {"close", closing.path()});
  closing.WaitFor("closed");
  at = log.WaitFor("delete", at);
  log.WaitFor("ended", at);
  icon.join();
  EXPECT_EQ(printed, "");
}

TEST_F(TrayDesktopTest, TheProgramStartsAsStartingAndEndsOnClose) {
  const std::string program = std::string("Z:") + PELMOR_TRAY_PROGRAM;
  std::atomic<bool> ended = false;
  std::jthread icon([&] {
    (void)onDesktop(program, {});
    ended = true;
  });
  // The first reading fails at once (no Unix sockets): the icon says the agent is starting.
  std::this_thread::sleep_for(5s);
  // The tooltip shows after the pointer rests on the icon.
  xdotool({"mousemove", kIconX, kIconY});
  std::this_thread::sleep_for(2s);
  shot("program-starting");
  // Two more starts end at once: the one with --open makes the first begin its launch, which
  // waits for the agent and says so in a toast.
  onDesktop(program, {});
  onDesktop(program, {"--open"});
  std::this_thread::sleep_for(3s);
  shot("program-launch");
  EXPECT_FALSE(ended);

  // One icon's window: closed, it ends the program, and no other is left.
  helperLog closing("close");
  onDesktop(helper(), {"close", closing.path()});
  closing.WaitFor("closed");
  for (const auto deadline = std::chrono::steady_clock::now() + 30s;
       !ended && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ended) << "pelmor-tray.exe did not end on WM_CLOSE";
  helperLog after("after");
  onDesktop(helper(), {"close", after.path()});
  after.WaitFor("none");
}

}  // namespace
}  // namespace pelmor::tray
