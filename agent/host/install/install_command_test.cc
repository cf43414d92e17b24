/*
 * Runs both commands in memory and compares exit codes, whole output texts and the calls that
 * reached the installer's operations. Bench wires fakes and recording lambdas into one
 * InstallCommandDeps; a test sets its fields, calls Install or Uninstall, then reads the streams,
 * boxes and counters. The later tests call uninstallElevated, uninstalled, confirmUninstall and
 * messageBox directly, for inputs that are awkward to reach through a full command. Since texts
 * are compared in full, a change of wording in the commands has to be made here too.
 */
#include "agent/host/install/install_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "testing/host/fake_desktop.h"
#include "testing/log_capture.h"

namespace pelmor::host {
namespace {

using ::testing::HasSubstr;

// The commands over fakes, on the Windows layout, whose paths the household reads on Windows.
struct Bench {
  // The lambdas capture `this` and the dependencies refer to sibling members, so a Bench has to
  // stay where it was built.
  Bench()
      : deps{.ops = {.install =
                         [this](const base::Context&, const base::Logf& say, const base::Logf&) {
                           // Counted before the result is returned, so an install that fails still
                           // counts as one attempt.
                           ++installs;
                           say("laid down release {}", "v3");
                           return install_result;
                         },
                     .install_wait = [this](const base::Context&,
                                            const base::Logf&) { return base::Status(); },
                     .uninstall =
                         [this](const base::Context&, bool delete_data, const base::Logf& report,
                                const base::Logf& log) {
                           // One entry per call: an empty vector means the operation was never
                           // reached, and {true} means one call that deletes the data.
                           uninstalls.push_back(delete_data);
                           for (const std::string& line : reported) report("{}", line);
                           // Sent through `log` rather than `report`, so tests can see where each
                           // of the two ends up in each mode.
                           log("uninstall: services removed");
                           return uninstall_result;
                         }},
             .elevation = elevation,
             .console = console,
             .dialogs = dialogs,
             .suitable =
                 [this](const base::Context& ctx, std::ostream& out) {
                   // Keeps the deadline of the context the check was given, which is otherwise
                   // invisible from outside.
                   check_deadline = ctx.Deadline();
                   // Written straight to the stream, so it shows without the "pelmor: " prefix
                   // that `say` adds.
                   out << "vip: pass\n";
                   return suitable;
                 },
             .owes_restart = [this] { return owes_restart; },
             .env = env,
             .folder = DataFolder::Windows(),
             .out = out,
             .err = err,
             .log = log.log()} {}

  int Install(std::vector<std::string> args) {
    return runInstall(base::Context::Background(), args, deps);
  }
  int Uninstall(std::vector<std::string> args) { return runUninstall(args, deps); }

  testing::FakeElevation elevation;
  testing::FakeConsole console;
  testing::FakeDialogs dialogs;
  MapEnvironment env;
  std::ostringstream out, err;
  testing::LogCapture log;
  // By default the host is suitable and owes no restart, so a test only arranges what departs from
  // that.
  bool suitable = true, owes_restart = false;
  // A default Status is a success.
  base::Status install_result, uninstall_result;
  std::vector<std::string> reported;
  int installs = 0;
  std::vector<bool> uninstalls;
  // Stays empty until the suitability check has run.
  std::optional<base::SteadyTime> check_deadline;
  // Declared last because members are initialised in order of declaration, and its initialiser
  // calls log.log() and binds the members above.
  InstallCommandDeps deps;
};

// Walks through the exits of runInstall in the order the code reaches them, with the -wait
// shortcut last. Both streams are compared whole, which also pins which stream a line goes to.
TEST(InstallCommandTest, ExitCodesAndLines) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void(Bench&)> arrange;
    int code;
    std::string out, err;
    int installs;
  };
  const std::vector<Case> cases = {
      {"a help request is a usage error",
       {"-h"},
       [](Bench&) {},
       2,
       "",
       "Usage of pelmor install:\n  -wait\n    \twait for the installed node to answer, then "
       "print its one-time link\n",
       0},
      {"a stray word, before any check",
       {"now"},
       [](Bench& b) { b.elevation.elevated = true; },
       2,
       "",
       "pelmor install: takes no arguments\n",
       0},
      {"not elevated", {}, [](Bench&) {}, 1, "", "pelmor: ERROR: run as administrator\n", 0},
      {"not suitable",
       {},
       [](Bench& b) {
         // Elevation has to be granted first, or the run would stop at the administrator check and
         // never ask about suitability.
         b.elevation.elevated = true;
         b.suitable = false;
       },
       1,
       "pelmor: checking host readiness ...\nvip: pass\n",
       "pelmor: ERROR: host is not ready (see the fix above); nothing was installed\n",
       0},
      {"the install fails",
       {},
       [](Bench& b) {
         b.elevation.elevated = true;
         // The operation has already said its line when it fails, so the expected output holds the
         // release line as well as the error.
         b.install_result =
             base::Fail(base::Error("artifact verification failed (bad sum); nothing installed"));
       },
       1,
       "pelmor: checking host readiness ...\nvip: pass\npelmor: laid down release v3\n",
       "pelmor: ERROR: artifact verification failed (bad sum); nothing installed\n",
       1},
      {"installed",
       {},
       [](Bench& b) { b.elevation.elevated = true; },
       0,
       "pelmor: checking host readiness ...\nvip: pass\npelmor: laid down release v3\n",
       "",
       1},
      {"installed, owing a restart",
       {},
       [](Bench& b) {
         b.elevation.elevated = true;
         // Same successful install as the case before; only the exit code and one more line on
         // `out` differ.
         b.owes_restart = true;
       },
       3010,
       "pelmor: checking host readiness ...\nvip: pass\npelmor: laid down release v3\n"
       "pelmor: installed; Windows must restart before pelmor can start\n",
       "",
       1},
      {"-wait waits and installs nothing", {"-wait"}, [](Bench&) {}, 0, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Bench for each case, so streams and counters start empty.
    Bench b;
    c.arrange(b);
    EXPECT_EQ(b.Install(c.args), c.code);
    EXPECT_EQ(b.out.str(), c.out);
    EXPECT_EQ(b.err.str(), c.err);
    // Tells a refusal before the install (0) from a failure inside it (1), which share exit code
    // 1.
    EXPECT_EQ(b.installs, c.installs);
  }
}

TEST(InstallCommandTest, TheReadinessCheckHasThirtySecondsAndTheServiceAddress) {
  Bench b;
  b.elevation.elevated = true;
  b.env.Set("PELMOR_VIP_ADDR", "192.168.1.250/24");
  // A conflicting value set beforehand shows that the copy overwrites rather than fills a gap.
  b.env.Set("VIP_ADDR", "10.0.0.1/8");
  // Taken before the call, so the deadline lies slightly more than 30 seconds after it. The range
  // of 29 to 31 leaves room for a slow run.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(b.Install({}), 0);
  // Fatal on failure, because the next lines dereference the optional.
  ASSERT_TRUE(b.check_deadline);
  EXPECT_GE(*b.check_deadline - before, std::chrono::seconds(29));
  EXPECT_LE(*b.check_deadline - before, std::chrono::seconds(31));
  EXPECT_EQ(b.env.Get("VIP_ADDR"), "192.168.1.250/24");
  // An empty one is taken too.
  Bench c;
  c.elevation.elevated = true;
  c.env.Set("VIP_ADDR", "10.0.0.1/8");
  c.Install({});
  // Lookup tells an empty variable from a missing one: VIP_ADDR was overwritten with an empty
  // value, not removed.
  EXPECT_EQ(c.env.Lookup("VIP_ADDR"), std::optional<std::string>(""));
}

// Neither Bench is elevated, which shows that the explanation needs no administrator rights.
TEST(UninstallCommandTest, InATerminalWithoutYesItOnlyExplains) {
  Bench kept;
  EXPECT_EQ(kept.Uninstall({}), 2);
  EXPECT_EQ(kept.err.str(),
            "pelmor uninstall: this stops pelmor and its VM (cleanly), and removes its Windows "
            "services,\nnetwork devices, C:\\ProgramData\\pelmor and the `pelmor` command.\n\n"
            "Your DATA IS KEPT: C:\\ProgramData\\pelmor\\state stays, holding the data volume and "
            "this\nmachine's identity, and installing again picks up where it left off.\n"
            "Add -delete-data to delete it as well; that cannot be undone.\n\nRe-run with -yes to "
            "go ahead.\n");
  Bench deleted;
  // The flag changes the warning but confirms nothing, so the exit code is still 2.
  EXPECT_EQ(deleted.Uninstall({"-delete-data"}), 2);
  EXPECT_EQ(deleted.err.str(),
            "pelmor uninstall: this stops pelmor and its VM (cleanly), and removes its Windows "
            "services,\nnetwork devices, C:\\ProgramData\\pelmor and the `pelmor` command.\n\n"
            "-delete-data DELETES C:\\ProgramData\\pelmor\\state as well: the data volume, every "
            "app's data\non it, and this machine's identity. That cannot be undone.\n\nRe-run "
            "with -yes to go ahead.\n");
  EXPECT_TRUE(kept.uninstalls.empty());
  EXPECT_TRUE(deleted.uninstalls.empty());

  Bench stray;
  // The stray word wins over -yes: the command stops in flag parsing, before it looks at the
  // confirmation.
  EXPECT_EQ(stray.Uninstall({"-yes", "now"}), 2);
  EXPECT_EQ(stray.err.str(), "pelmor uninstall: takes no arguments\n");
}

TEST(UninstallCommandTest, YesInATerminalAsAdministratorUninstalls) {
  Bench b;
  b.elevation.elevated = true;
  b.reported = {"stopped pelmor", "removed the services"};
  EXPECT_EQ(b.Uninstall({"-yes", "-delete-data"}), 0);
  EXPECT_EQ(b.uninstalls, std::vector<bool>{true});
  // Only the reported lines are printed. The operation's log line goes to the standard log,
  // checked next.
  EXPECT_EQ(b.out.str(), "pelmor: stopped pelmor\npelmor: removed the services\n");
  EXPECT_EQ(b.log.Lines(), std::vector<std::string>{"uninstall: services removed"});
  EXPECT_TRUE(b.dialogs.boxes.empty());

  Bench failing;
  failing.elevation.elevated = true;
  // The message of the failed Status is printed as it is, after the command's prefix.
  failing.uninstall_result = base::Fail(base::Error("stopping pelmor: x -- nothing was removed"));
  EXPECT_EQ(failing.Uninstall({"-yes"}), 1);
  EXPECT_EQ(failing.err.str(), "pelmor uninstall: stopping pelmor: x -- nothing was removed\n");
}

TEST(UninstallCommandTest, YesWithoutElevationRelaunchesElevatedWithQuotedParameters) {
  struct Case {
    // What the elevated launch gives back: the exit code of the re-launched program, or the error
    // that kept it from running.
    base::Result<int> outcome;
    int code;
    std::string out, err;
  };
  // In order: success, a failing exit code passed through, a declined prompt with its own code
  // 1223, and any other launch error, which becomes 1.
  const std::vector<Case> cases = {
      {0, 0, "pelmor: asking for administrator rights to uninstall ...\npelmor: uninstalled\n", ""},
      {5, 5, "pelmor: asking for administrator rights to uninstall ...\n",
       "pelmor uninstall: the uninstall did not finish (exit 5); run it in a terminal opened as "
       "administrator to see why\n"},
      {base::Fail(base::Error(kErrPromptDeclined)), 1223,
       "pelmor: asking for administrator rights to uninstall ...\n",
       "pelmor uninstall: not uninstalled: the administrator prompt was declined\n"},
      {base::Fail(base::Error("this machine has no administrator prompt")), 1,
       "pelmor: asking for administrator rights to uninstall ...\n",
       "pelmor uninstall: could not ask for administrator rights (this machine has no "
       "administrator prompt); run it in a terminal opened as administrator\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Bench b;
    b.elevation.outcome = c.outcome;
    // The second flag is spelled with two dashes and a value to show that the words are forwarded
    // as typed, not rebuilt from the parsed flags.
    EXPECT_EQ(b.Uninstall({"-yes", "--delete-data=true"}), c.code);
    EXPECT_EQ(b.out.str(), c.out);
    EXPECT_EQ(b.err.str(), c.err);
    ASSERT_EQ(b.elevation.started.size(), 1u);
    EXPECT_EQ(b.elevation.started[0].first, "C:\\Program Files\\pelmor\\pelmor.exe");
    EXPECT_EQ(b.elevation.started[0].second, "uninstall -yes --delete-data=true");
    // This process must not uninstall anything itself; the work belongs to the elevated one.
    EXPECT_TRUE(b.uninstalls.empty());
  }
  // Arguments with blanks and quotes are quoted for the Windows command line.
  Bench b;
  // Called directly because runUninstall would refuse these stray words before any launch.
  EXPECT_EQ(uninstallElevated({"-yes", "a b", "say \"hi\""}, b.deps), 0);
  EXPECT_EQ(b.elevation.started[0].second, R"(uninstall -yes "a b" "say \"hi\"")");

  Bench lost;
  // Without its own path there is nothing to launch, so the call ends before the line about asking
  // for rights is printed.
  lost.elevation.own_path = base::Fail(base::Error("GetModuleFileName: gone"));
  EXPECT_EQ(uninstallElevated({"-yes"}, lost.deps), 1);
  EXPECT_EQ(lost.err.str(), "pelmor uninstall: GetModuleFileName: gone\n");
}

// A console of its own without administrator rights gets a refusal in a box: no question, no
// elevated re-launch.
TEST(UninstallCommandTest, WindowModeWithoutElevationShowsOneBox) {
  Bench b;
  b.console.windowed = true;
  EXPECT_EQ(b.Uninstall({}), 1);
  ASSERT_EQ(b.dialogs.boxes.size(), 1u);
  EXPECT_EQ(b.dialogs.boxes[0].text,
            "Pelmor was not uninstalled: run it in a terminal opened as administrator.");
  EXPECT_EQ(b.dialogs.boxes[0].style, kBoxError);
  EXPECT_TRUE(b.dialogs.tasks.empty());
  EXPECT_TRUE(b.elevation.started.empty());
  // Quick edit is turned off before the elevation check, so it happens even on this refused run.
  EXPECT_EQ(b.console.quick_edit_off, 1);
}

TEST(UninstallCommandTest, WindowModeAsksAndReportsInBoxes) {
  // Cancelled, or ticked and then No in the second box: nothing is uninstalled.
  for (int second : {7, 0}) {
    Bench b;
    b.console.windowed = true;
    b.elevation.elevated = true;
    // Confirmed and ticked is the only answer that leads to the second box.
    b.dialogs.task_answer = TaskDialogAnswer{.confirmed = true, .ticked = true};
    // The answer the fake gives to the next message box. Neither value of the loop is kButtonYes,
    // so both must cancel.
    b.dialogs.buttons = {second};
    EXPECT_EQ(b.Uninstall({}), 2);
    EXPECT_TRUE(b.uninstalls.empty());
    ASSERT_EQ(b.dialogs.boxes.size(), 1u);
    EXPECT_EQ(b.dialogs.boxes[0].style, kBoxDangerousNo);
    EXPECT_EQ(b.dialogs.boxes[0].text,
              "Delete your apps and their data for good?\n\nEverything your apps keep, such as "
              "their settings and history, is deleted with Pelmor. This cannot be undone.\n\nYes "
              "deletes them with Pelmor. No cancels, and nothing is uninstalled.");
  }
  Bench cancelled;
  cancelled.console.windowed = true;
  cancelled.elevation.elevated = true;
  // A default answer is an unconfirmed one.
  cancelled.dialogs.task_answer = TaskDialogAnswer{};
  EXPECT_EQ(cancelled.Uninstall({"-delete-data"}), 2);
  ASSERT_EQ(cancelled.dialogs.tasks.size(), 1u);
  // The -delete-data flag arrives as a box already ticked.
  EXPECT_TRUE(cancelled.dialogs.tasks[0].ticked);
  EXPECT_EQ(cancelled.dialogs.tasks[0].instruction, "Uninstall Pelmor?");
  EXPECT_EQ(cancelled.dialogs.tasks[0].check,
            "Also delete my apps and their data. This cannot be undone.");

  // Confirmed, untick kept: the log goes into the final box with what was reported, and a step
  // left for the next restart adds the restart sentence.
  Bench b;
  b.console.windowed = true;
  b.elevation.elevated = true;
  b.dialogs.task_answer = TaskDialogAnswer{.confirmed = true, .ticked = false};
  b.reported = {"removed C:\\ProgramData\\pelmor (2 files go at the next restart)"};
  // The flag asks for deletion but the answer above has the box unticked, and the next check shows
  // that the answer wins.
  EXPECT_EQ(b.Uninstall({"-delete-data"}), 0);
  EXPECT_EQ(b.uninstalls, std::vector<bool>{false});
  // The reported line is missing here because window mode saves it for the box.
  EXPECT_EQ(b.out.str(),
            "Uninstalling Pelmor. This takes up to a minute, and this window closes by itself.\n");
  // Window mode replaces the standard log with a buffer, so nothing reaches the captured one.
  EXPECT_TRUE(b.log.Lines().empty());
  ASSERT_EQ(b.dialogs.boxes.size(), 1u);
  EXPECT_EQ(b.dialogs.boxes[0].style, kBoxInfo);
  // A success quotes neither the report nor the log; the report only triggers the closing restart
  // sentence.
  EXPECT_EQ(b.dialogs.boxes[0].text,
            "Pelmor is uninstalled.\n\nYour apps and their data are kept in "
            "C:\\ProgramData\\pelmor\\state, so installing Pelmor again picks up where you left "
            "off. To delete them too, delete that folder.\n\nRestart Windows to finish: a few "
            "files go then.");

  // A failure: the error box with everything the uninstall did, the log included.
  Bench failed;
  failed.console.windowed = true;
  failed.elevation.elevated = true;
  failed.dialogs.task_answer = TaskDialogAnswer{.confirmed = true, .ticked = false};
  failed.reported = {"stopped pelmor"};
  failed.uninstall_result = base::Fail(base::Error("removing the services: access denied"));
  EXPECT_EQ(failed.Uninstall({}), 1);
  ASSERT_EQ(failed.dialogs.boxes.size(), 1u);
  EXPECT_EQ(failed.dialogs.boxes[0].style, kBoxError);
  // Reported lines come first and log lines after them, separated by blank lines so that
  // messageBox does not run them together.
  EXPECT_EQ(failed.dialogs.boxes[0].text,
            std::string("Pelmor was not fully uninstalled: removing the services: access "
                        "denied\n\nTo ask for help, open ") +
                kDiscussionPage +
                " and include what the uninstall did:\n\nstopped pelmor\n\nuninstall: services "
                "removed");
}

TEST(UninstallCommandTest, YesInAConsoleOfItsOwnHidesIt) {
  Bench b;
  b.console.windowed = true;
  b.elevation.elevated = true;
  // With -yes, window mode is off although the console is windowed, so no dialog is shown.
  EXPECT_EQ(b.Uninstall({"-yes"}), 0);
  EXPECT_EQ(b.console.hidden, 1);
  // Hiding and turning off quick edit are alternatives; a hidden console gets only the first.
  EXPECT_EQ(b.console.quick_edit_off, 0);
  EXPECT_TRUE(b.dialogs.boxes.empty());
}

TEST(UninstalledTest, TheFinalText) {
  const DataFolder w = DataFolder::Windows();
  // The empty braces in third place are a successful Status.
  EXPECT_EQ(uninstalled({}, true, {}, w),
            "Pelmor is uninstalled. Your apps and their data are "
            "deleted.");
  // The phrase counts anywhere in a line and in any line, not just the first.
  EXPECT_EQ(uninstalled({"a", "b next restart c"}, true, {}, w),
            "Pelmor is uninstalled. Your apps and their data are deleted.\n\nRestart Windows to "
            "finish: a few files go then.");
}

// No task answer is set on the fake, so it reports that there is no task dialog and the message
// box is used.
TEST(ConfirmUninstallTest, FallsBackToAYesNoBox) {
  testing::FakeDialogs dialogs;
  dialogs.buttons = {kButtonYes};
  TaskDialogAnswer a = confirmUninstall(dialogs, "Uninstall Pelmor?", "This stops it.\nReally.",
                                        "Also delete.", true);
  EXPECT_TRUE(a.confirmed);
  // The box cannot ask about the data, so the value passed in comes back unchanged.
  EXPECT_TRUE(a.ticked);
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].style, kBoxQuestion);
  // Paragraphs keep their breaks; wrapped lines flow.
  EXPECT_EQ(dialogs.boxes[0].text, "Uninstall Pelmor?\n\nThis stops it. Really.");
  // A button other than kButtonYes does not confirm.
  dialogs.buttons = {7};
  EXPECT_FALSE(confirmUninstall(dialogs, "i", "c", "x", false).confirmed);
}

TEST(MessageBoxTest, SingleLineFeedsFlowAndDoubleOnesStay) {
  testing::FakeDialogs dialogs;
  dialogs.buttons = {1};
  // The pressed button comes back unchanged, and the line feed at the very end, having no partner,
  // turns into a space.
  EXPECT_EQ(messageBox(dialogs, "one\ntwo\n\nthree\n", kBoxInfo), 1);
  EXPECT_EQ(dialogs.boxes[0].text, "one two\n\nthree ");
}

}  // namespace
}  // namespace pelmor::host
