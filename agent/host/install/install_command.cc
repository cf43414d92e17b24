/*
 * Drives both commands from flag parsing to exit code, reaching the machine only through the
 * handed-in InstallCommandDeps. An install passes its gates in a fixed order (flags, administrator
 * rights, readiness), so a refusal comes before anything is laid down. An uninstall first settles
 * how it was started: in a terminal without -yes it only explains, in a console window of its own
 * it asks and reports in boxes, and with -yes it goes straight on. Without administrator rights,
 * the -yes form starts the same program again elevated and passes on its exit code.
 */
#include "agent/host/install/install_command.h"

#include <ostream>
#include <sstream>

#include "agent/platform/transient.h"
#include "base/flags.h"
#include "base/strings.h"

namespace pelmor::host {
namespace {

constexpr char kAsAdministrator[] = "run it in a terminal opened as administrator";

// Lines for the household on `out`: "pelmor: " and the text.
base::Logf sayTo(std::ostream& out) {
  // The lambda holds `out` by reference, so the stream must outlive each copy of the returned
  // Logf.
  return base::Logf([&out](std::string_view line) { out << "pelmor: " << line << "\n"; });
}

// Parses the command's flags; 0 to go on, else the exit code (a help request counts as a usage
// error here).
int parseCommand(base::FlagSet& flags, const std::vector<std::string>& args, std::ostream& err) {
  // Set before Parse so that usage text and flag errors go to `err`, never to the normal output.
  flags.SetOutput(&err);
  if (!flags.Parse(args)) return 2;
  // Words left over after the flags are refused, so `-yes now` stops here with 2 instead of
  // uninstalling.
  if (flags.NArg() > 0) {
    err << flags.Name() << ": takes no arguments\n";
    return 2;
  }
  return 0;
}

std::string stateFolder(const DataFolder& folder) { return folder.Under({"state"}); }

}  // namespace

int runInstall(const base::Context& ctx, const std::vector<std::string>& args,
               InstallCommandDeps& d) {
  base::FlagSet flags("pelmor install", base::ErrorHandling::kContinueOnError);
  bool wait = false;
  flags.BoolVar(&wait, "wait", false,
                "wait for the installed node to answer, then print its one-time link");
  if (int code = parseCommand(flags, args, d.err); code != 0) return code;

  const base::Logf say = sayTo(d.out);
  auto failed = [&](const base::Error& e) {
    d.err << "pelmor: ERROR: " << e.message() << "\n";
    return 1;
  };
  // This branch returns before the administrator check and the readiness check, so -wait works in
  // an ordinary terminal and installs nothing.
  if (wait) {
    base::Status s = d.ops.install_wait(ctx, say);
    return s ? 0 : failed(s.error());
  }
  if (!d.elevation.Elevated()) return failed(base::Error("run as administrator"));

  say("checking host readiness ...");
  // Must come before the suitability check, which runs in this environment. The copy is made even
  // when the source is empty, so a VIP_ADDR inherited from elsewhere never survives.
  d.env.Set("VIP_ADDR", d.env.Get("PELMOR_VIP_ADDR"));
  // The 30 seconds bound the readiness check alone. The install below gets `ctx`, not `checked`,
  // so this deadline cannot cut it short.
  auto [checked, release] = base::WithTimeout(ctx, std::chrono::seconds(30));
  const bool ready = d.suitable(checked, d.out);
  release();
  if (!ready) {
    return failed(base::Error("host is not ready (see the fix above); nothing was installed"));
  }
  if (base::Status s = d.ops.install(ctx, say, d.log); !s) return failed(s.error());
  // Asked only after a successful install. The restart code is not a failure, so its line goes to
  // `out` rather than through `failed`.
  if (d.owes_restart()) {
    say("installed; Windows must restart before pelmor can start");
    return kExitRestartRequired;
  }
  return 0;
}

int runUninstall(const std::vector<std::string>& args, InstallCommandDeps& d) {
  base::FlagSet flags("pelmor uninstall", base::ErrorHandling::kContinueOnError);
  bool yes = false, delete_data = false;
  // Computed before the flags are declared because the help text of -delete-data shows the path.
  const std::string state = stateFolder(d.folder);
  flags.BoolVar(&yes, "yes", false, "confirm: remove pelmor from this machine");
  flags.BoolVar(&delete_data, "delete-data", false,
                "also delete this machine's data volume and identity (" + state + ")");
  if (int code = parseCommand(flags, args, d.err); code != 0) return code;

  // Decides between boxes and printed text for the rest of the function; -yes turns the boxes off
  // even in a console of its own.
  const bool window = d.console.Windowed() && !yes;
  if (window) {
    // With quick edit on, a click in a Windows console selects text and can hold up a program that
    // writes to it.
    d.console.NoQuickEdit();
  } else if (yes && d.console.Windowed()) {
    d.console.HideConsole();
  }
  const bool elevated = d.elevation.Elevated();
  // Window mode does not re-launch itself. Past this return, `window` implies administrator
  // rights.
  if (window && !elevated) {
    messageBox(d.dialogs,
               "Pelmor was not uninstalled: run it in a terminal opened as administrator.",
               kBoxError);
    return 1;
  }
  // Nothing has been changed at this point, and -delete-data only selects which warning is
  // printed.
  if (!yes && !window) {
    d.err << "pelmor uninstall: this stops pelmor and its VM (cleanly), and removes its Windows "
             "services,\nnetwork devices, "
          << d.folder.root() << " and the `pelmor` command.\n\n";
    if (delete_data) {
      d.err << "-delete-data DELETES " << state
            << " as well: the data volume, every app's data\non it, and this machine's identity. "
               "That cannot be undone.\n";
    } else {
      d.err << "Your DATA IS KEPT: " << state
            << " stays, holding the data volume and this\nmachine's identity, and installing "
               "again picks up where it left off.\nAdd -delete-data to delete it as well; that "
               "cannot be undone.\n";
    }
    d.err << "\nRe-run with -yes to go ahead.\n";
    return 2;
  }
  if (window) {
    // `delete_data` sets the initial state of the tick box, so a -delete-data on the command line
    // shows as ticked.
    TaskDialogAnswer answer = confirmUninstall(
        d.dialogs, "Uninstall Pelmor?",
        "This stops Pelmor and removes it from this computer.\n\nYour apps and their data are "
        "kept unless you tick the box below, so installing Pelmor again picks up where you left "
        "off.",
        "Also delete my apps and their data. This cannot be undone.", delete_data);
    if (!answer.confirmed) return 2;
    // Asked only when the box was ticked. Every answer but kButtonYes cancels the whole uninstall,
    // not just the deletion.
    if (answer.ticked &&
        messageBox(d.dialogs,
                   "Delete your apps and their data for good?\n\nEverything your apps keep, such "
                   "as their settings and history, is deleted with Pelmor. This cannot be "
                   "undone.\n\nYes deletes them with Pelmor. No cancels, and nothing is "
                   "uninstalled.",
                   kBoxDangerousNo) != kButtonYes) {
      return 2;
    }
    // The box overrides the flag: started with -delete-data and then unticked, the uninstall keeps
    // the data.
    delete_data = answer.ticked;
  }
  // Only a run with -yes gets here without administrator rights, since the other two modes have
  // returned. The forwarded `args` therefore carry the confirmation, and the elevated run does not
  // stop at the explanation.
  if (!elevated) return uninstallElevated(args, d);

  // In window mode the log is kept for the final box instead of a console nobody reads.
  auto buffered = std::make_shared<std::ostringstream>();
  base::Logf log = d.log;
  if (window) {
    d.out << "Uninstalling Pelmor. This takes up to a minute, and this window closes by itself.\n";
    // Captures the shared pointer by value, so the buffer lives as long as any copy of this log.
    log = base::Logf([buffered](std::string_view line) { *buffered << line << "\n"; });
  }
  std::vector<std::string> kept;
  // Each line is kept in both modes, but only window mode reads `kept`, for its final box. The
  // lambda refers to locals, so it must not be called after this function returns.
  const base::Logf report([&](std::string_view line) {
    kept.emplace_back(line);
    if (!window) d.out << "pelmor: " << line << "\n";
  });
  base::Status result = d.ops.uninstall(base::Context::Background(), delete_data, report, log);
  if (!result) d.err << "pelmor uninstall: " << result.error().message() << "\n";
  if (window) {
    // Trimming drops the last line feed, which would otherwise leave an empty entry after the
    // split. Log lines follow the reported ones in the box.
    const std::string logged(base::TrimSpace(buffered->str()));
    if (!logged.empty()) {
      for (const std::string& line : base::Split(logged, "\n")) kept.push_back(line);
    }
    messageBox(d.dialogs, uninstalled(kept, delete_data, result, d.folder),
               result ? kBoxInfo : kBoxError);
  }
  return result ? 0 : 1;
}

int uninstallElevated(const std::vector<std::string>& args, InstallCommandDeps& d) {
  base::Result<std::string> self = d.elevation.OwnPath();
  if (!self) {
    d.err << "pelmor uninstall: " << self.error().message() << "\n";
    return 1;
  }
  // `args` holds only what followed the command word, so the word is put back for the new process.
  std::vector<std::string> words = {"uninstall"};
  words.insert(words.end(), args.begin(), args.end());
  // Joins the words with Windows quoting: `a b` becomes `"a b"` and stays one argument.
  const std::string parameters = platform::internal::windowsCommandLine(words);
  d.out << "pelmor: asking for administrator rights to uninstall ...\n";
  base::Result<int> code = d.elevation.RunElevated(*self, parameters);
  // An error here means there is no exit code to pass on. A declined prompt gets its own code so
  // that callers can tell it from a launch that failed.
  if (!code) {
    if (code.error().Is(kErrPromptDeclined)) {
      d.err << "pelmor uninstall: not uninstalled: the administrator prompt was declined\n";
      return kExitPromptDeclined;
    }
    d.err << "pelmor uninstall: could not ask for administrator rights (" << code.error().message()
          << "); " << kAsAdministrator << "\n";
    return 1;
  }
  // The elevated run's code is returned unchanged: 5 there is 5 here.
  if (*code != 0) {
    d.err << "pelmor uninstall: the uninstall did not finish (exit " << *code << "); "
          << kAsAdministrator << " to see why\n";
    return *code;
  }
  d.out << "pelmor: uninstalled\n";
  return 0;
}

std::string uninstalled(const std::vector<std::string>& lines, bool delete_data,
                        const base::Status& result, const DataFolder& folder) {
  // A failure lists every line for the help request; a success only searches the lines for a
  // pending restart.
  if (!result) {
    return "Pelmor was not fully uninstalled: " + result.error().message() +
           "\n\nTo ask for help, open " + kDiscussionPage +
           " and include what the uninstall did:\n\n" + base::Join(lines, "\n\n");
  }
  std::string text = "Pelmor is uninstalled.";
  if (delete_data) {
    text += " Your apps and their data are deleted.";
  } else {
    text += "\n\nYour apps and their data are kept in " + stateFolder(folder) +
            ", so installing Pelmor again picks up where you left off. To delete them too, "
            "delete that folder.";
  }
  for (const std::string& line : lines) {
    // Matches on wording, so the uninstall operation's reports must keep the phrase "next restart"
    // for this sentence to appear. The break adds it once, however many lines match.
    if (line.find("next restart") != std::string::npos) {
      text += "\n\nRestart Windows to finish: a few files go then.";
      break;
    }
  }
  return text;
}

TaskDialogAnswer confirmUninstall(Dialogs& dialogs, const std::string& instruction,
                                  const std::string& content, const std::string& check,
                                  bool ticked) {
  // An empty optional means no task dialog was available. A cancelled dialog is still an answer,
  // with `confirmed` false, and must not lead to a second question.
  if (std::optional<TaskDialogAnswer> answer =
          dialogs.TaskDialog(instruction, content, check, ticked)) {
    return *answer;
  }
  // This box has no tick box, so `ticked` goes back as it came in.
  const int pressed = messageBox(dialogs, instruction + "\n\n" + content, kBoxQuestion);
  return {.confirmed = pressed == kButtonYes, .ticked = ticked};
}

int messageBox(Dialogs& dialogs, std::string_view text, uint32_t style) {
  std::string flowed;
  // A pair of line feeds is consumed together and a lone one becomes a space:
  // "one\ntwo\n\nthree\n" gives "one two\n\nthree ". With three in a row, the first two form the
  // break and the third becomes a space.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') {
      flowed += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\n') {
      flowed += "\n\n";
      ++i;
    } else {
      flowed += ' ';
    }
  }
  return dialogs.MessageBox(flowed, style);
}

}  // namespace pelmor::host
