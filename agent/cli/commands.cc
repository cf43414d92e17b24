/*
 * Holds the one table that ties each verb of the command line to its help text and to the function
 * that runs it. The long texts are constants above the table, and each row refers to one of them,
 * so a new verb needs a text, a row and a body declared in a header. The rows are built at the
 * first call of commands() and never change afterwards; callers get a view of them. Two rows have
 * no function, so a caller has to check for null before it calls one.
 */
#include "agent/cli/commands.h"

#include "agent/cli/submit.h"
#include "agent/cli/verbs.h"

namespace pelmor::cli {
namespace {

// Like the other texts here, this is wrapped by hand with a newline inside each literal and none
// after the last line, so whoever prints it has to end the line. A missing \n would join two lines
// without a space.
constexpr std::string_view kAlertsDetail =
    "Reads this machine's own alert record directly, so it answers even with the agent down.\n"
    "What is open now comes first, then the history. An install that talks to no server of the\n"
    "maker gets nothing pushed to it, so this is how you ask: run it when something looks off.";

// Options are not listed here: -follow appears only in the row's synopsis, and the row's probe
// word -h makes the verb print its own options.
constexpr std::string_view kLogsDetail =
    "Reads both surfaces together: the agent's own log (and QEMU's), and the serial console of\n"
    "the VM your apps run in, the only view into that system's boot and kernel. A problem\n"
    "report wants both.";

// The exit code and the 30 seconds are plain text that nothing ties to runDoctor, so a change of
// either there has to be repeated here.
constexpr std::string_view kDoctorDetail =
    "Where `alerts` and `logs` tell what happened, this tells what is: the network, the data\n"
    "disk, the system your apps run in, whether this machine serves the home, its address,\n"
    "name, space, certificate and clock. Paste its output when asking for help. It exits 1\n"
    "when something failed. The machine's own checks work with the agent down; the agent's\n"
    "are waited on for 30 seconds.";

// One text serves all four sub-verbs, in the order of the row's args, with an empty line between
// them. The order `[-now] <name>` matters: the parser refuses -now after the name.
constexpr std::string_view kAppDetail =
    "install <name>: the name is an entry of the signed catalog. It downloads the image, puts\n"
    "the app's data on the replicated volume and starts it behind a health gate that reverts\n"
    "the machine if the app does not come up; it blocks until the machine reaches a terminal\n"
    "state. On an installed app it updates it to the catalog's version the same way, and the\n"
    "update is a row of its history; apps never update by themselves, and `pelmor doctor`\n"
    "lists the updates on offer. On an app uninstalled less than 30 days ago it brings the app\n"
    "back as it was, at the version it ran; a newer catalog version is then an update on offer.\n"
    "\n"
    "uninstall [-now] <name>: stops and removes the app. Its data stays for 30 days, and the\n"
    "nightly backup keeps copying it meanwhile; everything else of it (history, cache, its own\n"
    "backups) goes at once. With -now nothing stays, and on an app already uninstalled -now\n"
    "deletes the data that stayed.\n"
    "\n"
    "history <name>: what happened to the app, oldest first (updates, undos, the changes\n"
    "Pelmor noticed, quiet days), with the point that undoes each row under it.\n"
    "\n"
    "undo <point>: undoes that row and everything after it, the point named exactly as history\n"
    "printed it. The app stops and starts again; the undo is itself a history row and can be\n"
    "undone. When the point needs an image the machine no longer has and cannot fetch, nothing\n"
    "is changed and it says so.";

// Rows in the unlisted group carry a full text too, so a verb can move between groups by changing
// its group alone.
constexpr std::string_view kHandoverDetail =
    "For when this machine is about to be taken away: the other machine picks the work up\n"
    "instead of the home discovering the loss.";

// The verb is `open` but its body is runDashboard; the row in the table is what links the two
// names.
constexpr std::string_view kOpenDetail =
    "The link is the dashboard's only door: the browser that opens it becomes a trusted device.\n"
    "The code works once, for ten minutes; running this again gives a fresh link, which is also\n"
    "how a browser that lost its sign-in gets back in. Home Assistant's first user is named\n"
    "after the account this runs under; -name, -user and -lang override that.";

// The first paragraph is the bare form and the second is `restore`, which is why the row's args
// stand in brackets as a whole. It sends the reader to `pelmor app undo`, so a change to that
// verb's name or syntax reaches this text too.
constexpr std::string_view kBackupDetail =
    "With no words it backs up now (the newest history point of every app, into the backup\n"
    "folder, as the 02:00 run does) and waits for the end. A first backup copies everything. It\n"
    "does not replace that night's run.\n"
    "\n"
    "restore <app> puts the app's data back to the newest backup in the backup folder, or to\n"
    "the one -at names (a snapshot id as the Backup page lists them or as the backup tool\n"
    "prints them; backups from an earlier install of the same folder work too). An app the\n"
    "machine does not have is installed at that backup's version. The backup is read into the\n"
    "app's history first and then restored like any point of it: the app stops and starts\n"
    "again, and the restore is a history row that `pelmor app undo` can undo. When the backup\n"
    "needs an image the machine no longer has and cannot fetch, nothing is changed and it says\n"
    "so.";

// vip is the one setting the row's args name, so the text starts with it directly. A second
// setting would need both the args and this text extended.
constexpr std::string_view kConfigDetail =
    "vip is the address the home reaches pelmor at: a free address on this machine's network\n"
    "outside the router's DHCP range (the prefix defaults to the network's), or dhcp to let the\n"
    "router assign one. It is validated as the installer validates it, recorded where the\n"
    "installer recorded it, and applied by restarting the VM (your apps are away for about a\n"
    "minute). A machine paired with another refuses, because the address belongs to both.";

// Working with the agent down is not what makes this row's needs_node false: `alerts` does so too,
// but it reads the machine's own record and keeps the default of true.
constexpr std::string_view kVersionDetail =
    "Works with the agent down; `pelmor doctor` prints the same two lines at the top of its\n"
    "report.";

constexpr std::string_view kRescueDetail =
    "Destructive to pelmor's own system disk, never to the replicated data volume. It asks for\n"
    "-yes because the rebuild itself has no undo.";

// The row's args show only -vm, so this text is where the table mentions -to and the values it
// takes.
constexpr std::string_view kUpdateDetail =
    "Both forms resolve `stable` (-to takes latest, dev or an exact id). Bare, it updates every\n"
    "pelmor program this machine runs, inside the VM and out, by starting the same update task\n"
    "that the nightly timer and the controller use, and prints how it ended: already at the\n"
    "target, updated (the agent is stopped once it finishes what it is doing, swapped, started\n"
    "and kept only if it starts), or refused and why. It works with the agent down. -vm asks\n"
    "the agent to move the VM's operating system to the release's system closure, health-gated,\n"
    "and reports the outcome.";

// The text for `uninstall` says it stops as `stop` does, so what is promised here holds for that
// verb as well.
constexpr std::string_view kStopDetail =
    "For while something is done to the machine that pelmor should not run for. What the agent\n"
    "is doing is aborted and named, the VM powers off cleanly and the agent stops. While it is\n"
    "down nothing alerts (alerts come from the agent) and the nightly update waits for\n"
    "`pelmor start`; restarting the machine brings pelmor back too. With the agent not\n"
    "answering, it stops the services and the VM itself.";

constexpr std::string_view kStartDetail =
    "Starts the agent, which starts the VM; it returns once the agent has started. `pelmor\n"
    "doctor` says when your apps serve again.";

// The row has neither a function nor probe words, so help cannot get the options from the verb
// itself. This text has to explain -yes and -delete-data in full.
constexpr std::string_view kUninstallDetail =
    "Stops as `stop` does, then removes the services, the network devices, the program folder\n"
    "and this command. The state (the data volume and the machine's identity) stays, so a new\n"
    "install picks up where the old one left off; -delete-data deletes that too and cannot be\n"
    "undone. Without -yes it only says what it would do. It needs administrator rights, asks\n"
    "for them, and a restart finishes it.";

// For example, kind `app-install` with payload `mealie` is the directive that `pelmor app install
// mealie` sends, without the status question and the sentences around it.
constexpr std::string_view kDirectiveDetail =
    "The primitive every other command is built on; useful when a support answer names a\n"
    "directive kind that has no command of its own.";

constexpr std::string_view kRunDetail =
    "The daemon, the host agent. The agent inside the VM is its own program,\n"
    "pelmor-guest-agent, started by units in the VM image. Nobody needs to type this: the\n"
    "installer sets up what runs it.";

// A static inside the function is built once, at the first call, even if threads race for it, and
// so does not depend on the order in which other files' globals are set up.
const std::vector<command>& table() {
  // Fields are filled by position, and the first five are all string views, so two swapped texts
  // would still compile. `app` is probed with `install -h` because `app -h` is a usage error.
  // Groups are not contiguous, as handover sits between two everyday verbs, so a listing has to
  // select by group and not by position. Only version turns needs_node off.
  static const std::vector<command> rows = {
      {"alerts",
       "",
       "what is wrong right now, and what this machine has warned about",
       kEveryday,
       kAlertsDetail,
       runAlerts,
       {"-h"}},
      {"logs",
       "",
       "what this machine has logged (-follow to stream)",
       kEveryday,
       kLogsDetail,
       runLogs,
       {"-h"}},
      {"doctor",
       "",
       "check this machine now, and say what is wrong",
       kEveryday,
       kDoctorDetail,
       runDoctor,
       {"-h"}},
      {"app",
       "install|uninstall|history|undo",
       "install, update or uninstall an app, look at its history, or undo changes",
       kEveryday,
       kAppDetail,
       runApp,
       {"install", "-h"}},
      {"handover",
       "",
       "hand this machine's work to the other machine (a planned failover)",
       kUnlisted,
       kHandoverDetail,
       runHandover,
       {"-h"}},
      {"open",
       "",
       "print a one-time link that opens this home's Pelmor dashboard, trusted",
       kEveryday,
       kOpenDetail,
       runDashboard,
       {"-h"}},
      {"backup",
       "[restore [-at <backup>] <app>]",
       "back up now, or put an app back from a backup",
       kRepair,
       kBackupDetail,
       runBackup,
       {"-h"}},
      {"config",
       "set vip <address>[/prefix]|dhcp",
       "change a setting of this machine's pelmor, and apply it",
       kRepair,
       kConfigDetail,
       runConfig,
       {"-h"}},
      {"version",
       "",
       "which pelmor this is, and which VM it runs your apps in",
       kRepair,
       kVersionDetail,
       runVersion,
       {"-h"},
       false},
      {"rescue",
       "",
       "rebuild pelmor on this machine from its image (-yes to confirm)",
       kRepair,
       kRescueDetail,
       runRescue,
       {"-h"}},
      {"update",
       "[-vm]",
       "update pelmor's own software, or with -vm the VM it runs apps in, from the release "
       "channel now",
       kRepair,
       kUpdateDetail,
       runUpdate,
       {"-h"}},
      {"stop",
       "",
       "bring pelmor and its VM down until `pelmor start` or the next boot",
       kRepair,
       kStopDetail,
       runStop,
       {"-h"}},
      {"start",
       "",
       "bring pelmor back after `pelmor stop`",
       kRepair,
       kStartDetail,
       runStart,
       {"-h"}},
      {"uninstall",
       "-yes [-delete-data]",
       "remove pelmor from this machine, keeping your data unless told otherwise",
       kRepair,
       kUninstallDetail,
       nullptr,
       {}},
      {"directive",
       "<kind> [payload]",
       "submit a directive to the local agent",
       kUnlisted,
       kDirectiveDetail,
       runDirective,
       {"-h"}},
      {"run",
       "",
       "run the agent itself — the service manager does this for you",
       kUnlisted,
       kRunDetail,
       nullptr,
       {}},
  };
  return rows;
}

}  // namespace

// The span points into the static rows and stays valid until the program exits. This relies on
// table() returning a reference; with a copy it would dangle.
std::span<const command> commands() { return table(); }

}  // namespace pelmor::cli
