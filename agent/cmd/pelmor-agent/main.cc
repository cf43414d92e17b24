// pelmor-agent: the host agent's program and its faces. `run` is the daemon (the agent service
// under the service manager, else in this console); a first argument that is a flag names one of
// the internal one-shot commands; everything else (no words, -h and --help included) is the
// command-line client's.
#include "agent/cli/main.h"

#include <unistd.h>

#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cli/state.h"
#include "agent/host/core/beat.h"
#include "agent/host/core/config.h"
#include "agent/host/core/environment.h"
#include "agent/host/install/desktop.h"
#include "agent/host/install/install_command.h"
#include "agent/host/install/installer.h"
#include "agent/host/install/uninstall.h"
#include "agent/host/network/restart_gate.h"
#include "agent/host/one_shots.h"
#include "agent/host/run.h"
#include "agent/host/service/node_services.h"
#include "agent/host/service/release_commands.h"
#include "agent/host/service/services.h"
#include "agent/host/service/unit_tree.h"
#include "agent/install/manifest.h"
#include "agent/reportcard/host_reader.h"
#include "agent/reportcard/platform_texts.h"
#include "agent/reportcard/run.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/stop_signals.h"
#include "base/strings.h"
#include "base/task_group.h"

namespace pelmor {
namespace {

// The card printed before an install changes anything; false when the machine cannot serve.
bool suitable(const base::Context& ctx, std::ostream& out) {
  std::unique_ptr<reportcard::HostReader> reader =
      reportcard::ThisHost({.data_folder = host::DataFolder::ThisMachine().root()});
  // The card runs under the install's own context with no time limit added here, unlike the
  // report-card command, which sets one. The bool passes straight through as the install's go or
  // no-go.
  return reportcard::Run(ctx, out, *reader);
}

// `install` and `uninstall` with the words after the first, over this machine's layers.
int runInstallCommand(std::string_view word, const std::vector<std::string>& args,
                      const base::Logf& log) {
  // The installer and the command both get this one value, so the files laid down and the folder
  // the command speaks of cannot differ.
  const host::DataFolder folder = host::DataFolder::ThisMachine();
  // The layers are declared before deps, which is built from the objects behind these pointers.
  // Locals are destroyed in reverse order, so each layer outlasts deps; keep that order when
  // adding one.
  std::unique_ptr<host::Elevation> elevation = host::ThisMachineElevation();
  std::unique_ptr<host::Console> console = host::ThisMachineConsole();
  std::unique_ptr<host::Dialogs> dialogs = host::ThisMachineDialogs();
  host::ProcessEnvironment env;
  host::InstallCommandDeps deps{.ops = host::ThisMachineInstaller(folder),
                                .elevation = *elevation,
                                .console = *console,
                                .dialogs = *dialogs,
                                .suitable = suitable,
                                .owes_restart = host::InstallOwesRestart,
                                .env = env,
                                .folder = folder,
                                .out = std::cout,
                                .err = std::cerr,
                                .log = log};
  // The uninstall takes no context, so nothing here turns a stop signal into a cancellation, and
  // main has already blocked those signals. The install gets a context from UntilStopSignal
  // instead. Any word other than "uninstall" is treated as an install, so the caller must pass one
  // of the two.
  if (word == "uninstall") return host::runUninstall(args, deps);
  return base::UntilStopSignal(
      [&](const base::Context& ctx) { return host::runInstall(ctx, args, deps); });
}

// Builds the configuration and runs the agent until `ctx` ends.
base::Status runHost(const base::Context& ctx, const base::Logf& log) {
  // The configuration is read when the run begins, not when the process starts: this function is
  // handed to the service path as a callback and called directly on the console path.
  return host::Run(ctx, host::ConfigFromEnv(), log);
}

// Tries the service manager first and falls back to the console. Both paths end in runHost; they
// differ in who supplies the context and where the log goes.
int runDaemon(const std::vector<std::string>& args, const base::Logf& log) {
  base::FlagSet flags("pelmor run", base::ErrorHandling::kExitOnError);
  (void)flags.Parse(args);  // no flags: -h prints the usage, any flag exits 2, words are ignored

  const host::DataFolder folder = host::DataFolder::ThisMachine();
  // True means the service path took the run, so the console path must not start a second agent.
  // False falls through to the console run below.
  if (host::runService(*host::thisServiceHost(folder), folder, runHost, log)) return 0;

  // The agent's own lines go through this log, while the closing failure line below still goes to
  // the plain one given by main.
  const base::Logf logged = host::consoleRunLog(folder, log);
  // UntilStopSignal supplies the context and hands back the status of runHost, so a startup
  // failure and an orderly stop both arrive here as one result.
  base::Status result =
      base::UntilStopSignal([&](const base::Context& ctx) { return runHost(ctx, logged); });
  if (!result) {
    log("host agent: {}", result.error());
    return 1;
  }
  return 0;
}

// The values that only go with -stage-manifest: the release the folder is.
struct stageValues {
  // Each stays empty unless its flag is given. They are parsed whichever command is named, but the
  // stage-manifest row is the one that reads them.
  std::string chain, platform, release, system, min_pelmor, vm, inputs;
};

// What a row's work gets: its own flag's value and the -stage-manifest values.
struct internalArgs {
  // Both members are references into locals of runInternal, so they hold for the length of the
  // row's call and must not be kept beyond it. For a row without a text flag the value is the
  // empty string.
  const std::string& value;
  const stageValues& stage;
};

// One internal command: its flag (a text flag counts when its value is not empty), and its work.
// Rows run in the table's order: the first present one runs.
struct internalRow {
  std::string_view flag;
  // Chooses where the parsed flag is stored and how its presence is judged: true takes a value, as
  // in `-update stable`, and false is a bare switch such as `-warden`.
  bool text;
  std::string_view usage;
  // True runs the work under UntilStopSignal. False gives it the background context, which nothing
  // cancels, so such a row must finish by itself, set its own limit or handle stopping in what it
  // calls.
  bool watches_signals;
  // The returned number becomes the exit code of the process unchanged.
  std::function<int(const base::Context&, const internalArgs&, const base::Logf&)> run;
};

// A failed command logs "<what>: <error>" and exits 1.
int logged(const base::Status& status, std::string_view what, const base::Logf& log) {
  if (status) return 0;
  log("{}: {}", what, status.error());
  return 1;
}

// The order here is the precedence: `-warden -report-card` runs the report card, because its row
// comes first. The table is built on the first call and lives until the program ends, so the
// returned reference stays valid. Flag and usage are views, so they must point at text that lasts
// as long, as these literals do.
const std::vector<internalRow>& internalRows() {
  static const std::vector<internalRow> rows = {
      {"stage-manifest", true,
       "describe the artifacts in <dir> into <dir>/manifest.json and exit -- the release "
       "pipeline's manifest writer (with --chain, --platform, --release)",
       false,
       [](const base::Context&, const internalArgs& a, const base::Logf& log) {
         // The -release value becomes the manifest's version; the other values keep their names.
         // Values left out are passed on as empty strings, with no check at this point.
         return logged(install::WriteManifest(a.value, {.chain = a.stage.chain,
                                                        .platform = a.stage.platform,
                                                        .version = a.stage.release,
                                                        .system = a.stage.system,
                                                        .min_pelmor = a.stage.min_pelmor,
                                                        .vm = a.stage.vm,
                                                        .inputs = a.stage.inputs}),
                       "stage-manifest", log);
       }},
      {"report-card", false,
       "check whether this machine can run pelmor, then exit (0 = yes, 1 = no, with reasons)",
       false,
       [](const base::Context& ctx, const internalArgs&, const base::Logf&) {
         // This row does not watch signals, so the context it receives never ends and the budget
         // is the limit that applies. The cancel handle stays in scope until the card is done.
         auto [card_ctx, cancel] = base::WithTimeout(ctx, reportcard::kCardBudget);
         std::unique_ptr<reportcard::HostReader> reader =
             reportcard::ThisHost({.data_folder = host::DataFolder::ThisMachine().root()});
         return reportcard::Run(card_ctx, std::cout, *reader) ? 0 : 1;
       }},
      {"fetch-install", true,
       "download and verify the signed release (pelmor + vm chains) into <dir>, then exit (env: "
       "PELMOR_CHANNEL_URL, PELMOR_RELEASE, PELMOR_KEYRING)",
       true,
       [](const base::Context& ctx, const internalArgs& a, const base::Logf& log) {
         return logged(host::runFetchInstall(ctx, a.value, log), "fetch-install", log);
       }},
      {"update", true,
       "update this node to <target> (stable, latest, or a release id) -- fetch, verify, stage, "
       "stop the agent, swap, start, commit or revert -- then exit; the frozen update unit's verb "
       "(env: PELMOR_CHANNEL_URL, PELMOR_KEYRING, UPDATE_BASE, UPDATE_RUN_DIR)",
       true,
       [](const base::Context& ctx, const internalArgs& a, const base::Logf& log) {
         // Either way standard output gets the update's line or its error message, and the exit
         // code tells which. The failure is also logged to standard error, so a caller that reads
         // only standard output still learns the reason.
         base::Result<std::string> line = host::runUpdate(ctx, a.value, log);
         if (!line) {
           log("update: {}", line.error());
           std::cout << line.error().message() << "\n";
           return 1;
         }
         std::cout << *line << "\n";
         return 0;
       }},
      {"verify-agent", true,
       "check that <dir>/pelmor-agent is the agent its signed <dir>/manifest.json(+.sig) names, "
       "against the node's release keyring, then exit (0 = it is) -- the update unit's check on "
       "the agent it fetched, run on the committed one (env: PELMOR_KEYRING)",
       true,
       [](const base::Context&, const internalArgs& a, const base::Logf&) {
         // A match prints nothing and exits 0. A mismatch puts its reason on standard output
         // rather than in the log, which is why this row does not use logged().
         base::Status verified = host::runVerifyAgent(a.value);
         if (verified) return 0;
         std::cout << verified.error().message() << "\n";
         return 1;
       }},
      {"fetch-update", true,
       "the update verb of an install that predates --update: refused, naming the reinstall", true,
       [](const base::Context&, const internalArgs&, const base::Logf&) {
         // The directory given with the flag is not read: the answer depends on nothing but the
         // stream, and fetchUpdate picks the exit code.
         return host::fetchUpdate(std::cout);
       }},
      {"guest-shutdown", true,
       "power the guest VM at this QMP socket off cleanly, then exit -- the guest unit's "
       "ExecStop, not an operator command",
       true,
       [](const base::Context& ctx, const internalArgs& a, const base::Logf& log) {
         return host::guestShutdown(ctx, a.value, log);
       }},
      {"warden", false,
       "watch the agent's beat and end a wedged agent for the service manager to restart -- the "
       "pelmor-warden Windows service's program, Windows only",
       false,
       [](const base::Context&, const internalArgs&, const base::Logf& log) {
         // runWarden takes a service host and no context, so this row leaves signal watching off.
         // The value returned by thisServiceHost is a temporary, which lasts until the whole call
         // has returned.
         const host::DataFolder folder = host::DataFolder::ThisMachine();
         host::ProcessEnvironment env;
         return host::runWarden(*host::thisServiceHost(folder), folder, host::beatTick(env),
                                std::cerr, log);
       }},
  };
  return rows;
}

// Binds each flag to a field of `v`, which Parse later writes through the stored pointer. `v` must
// therefore stay in place until parsing is over.
void defineStageValues(base::FlagSet& flags, stageValues& v) {
  flags.StringVar(&v.chain, "chain", "",
                  "with --stage-manifest: the release chain the directory belongs to (pelmor, vm)");
  flags.StringVar(&v.platform, "platform", "",
                  "with --stage-manifest: the platform arm within the chain (linux-amd64, "
                  "windows-amd64 on pelmor; amd64 on vm)");
  flags.StringVar(&v.release, "release", "",
                  "with --stage-manifest: the release id the directory is (e.g. "
                  "v3.20260905.abc1234)");
  flags.StringVar(&v.system, "system", "",
                  "with --stage-manifest --chain vm: the store path of the NixOS toplevel the "
                  "image boots (Manifest.System)");
  flags.StringVar(&v.min_pelmor, "min-pelmor", "",
                  "with --stage-manifest --chain vm: the oldest pelmor release this VM tolerates "
                  "(Manifest.MinPelmor)");
  flags.StringVar(&v.vm, "vm", "",
                  "with --stage-manifest --chain pelmor: the vm release this pelmor release is "
                  "published beside");
  flags.StringVar(&v.inputs, "inputs", "",
                  "with --stage-manifest --chain vm: the image's input hash (sha256 hex; nix eval "
                  ".#artifacts.guest-disk.inputs)");
}

// Registers every row's flag and the stage values in one set, parses once, then runs the first row
// that is present. The words must still include the leading flag, since that flag is what names
// the command.
int runInternal(const std::vector<std::string>& args, const base::Logf& log) {
  base::FlagSet flags("pelmor-agent", base::ErrorHandling::kExitOnError);
  const std::vector<internalRow>& rows = internalRows();
  // Sized once and never grown, because the flag set keeps pointers to the elements; a
  // reallocation would leave them dangling. Index i means the same row in `rows`, `texts` and
  // `bools`.
  std::vector<std::string> texts(rows.size());
  // A plain array, since std::vector<bool> packs its bits and has no bool whose address could be
  // given to BoolVar. The trailing parentheses set every element to false.
  std::unique_ptr<bool[]> bools(new bool[rows.size()]());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].text) {
      flags.StringVar(&texts[i], std::string(rows[i].flag), "", std::string(rows[i].usage));
    } else {
      flags.BoolVar(&bools[i], std::string(rows[i].flag), false, std::string(rows[i].usage));
    }
  }
  stageValues stage;
  defineStageValues(flags, stage);
  (void)flags.Parse(args);
  for (size_t i = 0; i < rows.size(); ++i) {
    // An empty text counts as absent: `-update ""` skips its row, and with no other command flag
    // the loop ends at the message below.
    if (rows[i].text ? texts[i].empty() : !bools[i]) continue;
    const internalRow& row = rows[i];
    const internalArgs row_args{texts[i], stage};
    // Returning from inside the loop means that one process runs at most one row, even when
    // several flags are given.
    if (!row.watches_signals) return row.run(base::Context::Background(), row_args, log);
    return base::UntilStopSignal(
        [&](const base::Context& ctx) { return row.run(ctx, row_args, log); });
  }
  // Reached when the flags parse but none names a command, for instance `-chain vm` alone. The
  // exit code 2 sets this misuse apart from the 1 of a command that failed.
  std::cerr << "pelmor: no internal helper named in " << base::Quote(base::Join(args, " "))
            << " (did you mean `pelmor run`?)\n";
  return 2;
}

// The update task when the install's unit tree cannot be opened.
class unreachableTasks final : public selfupdate::TaskScheduler {
 public:
  explicit unreachableTasks(base::Error why) : why_(std::move(why)) {}
  // Starts nothing and reports the kept error, with an empty text beside it. The error is copied,
  // not moved, so a repeated call gives the same answer.
  Started Run(const base::Context&, std::string_view) override { return {"", base::Fail(why_)}; }

 private:
  base::Error why_;
};

// The command line: its state from the data folder and the node's service layers, then Main.
int runClient(const std::vector<std::string>& args, const base::Logf& log) {
  // The client's verbs catch what they need (the debug shell); an interrupt ends the rest.
  base::UnblockStopSignals();

  const host::DataFolder folder = host::DataFolder::ThisMachine();
  const std::string state_dir = folder.Under({"state"});
  // Opened by the first verb that needs them (stop, start, update, the doctor's service state),
  // so that the readers and help touch no service layer.
  host::NodeServicesOnDemand node(folder);
  // Unlike the node's services, the reader is made at once for every verb. It is owned here, and
  // the state gets only a bare pointer to it.
  std::unique_ptr<reportcard::HostReader> reader =
      reportcard::ThisHost({.data_folder = folder.root()});
  base::OsCommandRunner runner;

  // The state borrows `node`, `runner` and `reader`, and its callbacks capture locals by
  // reference. All of these must outlive every use of the state, which holds because Main returns
  // before they are destroyed.
  cli::State state{
      .version = std::string(host::BuiltInVersion()),
      .data_folder = folder.root(),
      .app_cache_dir = folder.Join({state_dir, "apps"}),
      .guest_release_record = folder.Join({state_dir, "guest-release.json"}),
      .log_dir = folder.Under({"log"}),
      .config_env = host::DefaultConfigFile(folder),
      .alert_store = host::AlertStorePath(folder),
      .admin_sock = folder.Under({"run", "admin.sock"}),
      .update_base = folder.Under({"agent"}),
      .update_run_dir = folder.Under({"run"}),
      .config = [] { return host::ConfigFromEnv(); },
      .services = &node,
      .runner = &runner,
  };
  // The service layer is opened by node.get() when a verb calls this, and a failure to open
  // becomes the verb's own error. The QMP socket is taken from the configuration as it reads at
  // that moment.
  state.stop_node = [&node, say = log](const base::Context& ctx) -> base::Status {
    base::Result<host::NodeServices*> n = node.get();
    if (!n) return base::Fail(n.error());
    return host::stopNode(ctx, *(*n)->control, *(*n)->units, host::ConfigFromEnv().qmp_sock, say);
  };
  state.start_agent = [&node, &log](const base::Context& ctx) -> base::Status {
    base::Result<host::NodeServices*> n = node.get();
    if (!n) return base::Fail(n.error());
    return host::StartAgent(ctx, **n, log);
  };
  // This callback returns a scheduler and has no way to return an error. When the services cannot
  // be opened, the reason travels inside an unreachableTasks and comes out when the update task is
  // run.
  state.tasks =
      [&node](const selfupdate::Layout& layout) -> std::unique_ptr<selfupdate::TaskScheduler> {
    base::Result<host::NodeServices*> n = node.get();
    if (!n) return std::make_unique<unreachableTasks>(n.error());
    return host::UpdateTasks(*(*n)->units, layout);
  };
  state.reader = reader.get();
  state.texts = &reportcard::ThisPlatformTexts();
  // Must come before Main, which is given only the words and the streams and so has no other way
  // here to receive the state. The state is moved from and must not be used afterwards.
  cli::SetState(std::move(state));
  return cli::Main(base::Context::Background(), args, std::cout, std::cerr);
}

}  // namespace
}  // namespace pelmor

int main(int argc, char** argv) {
  using namespace pelmor;
  // Comes before any other work, so that a stop signal arriving early waits for UntilStopSignal
  // instead of ending the process midway. Threads inherit the mask of the thread that starts them,
  // so those started later have it too. The client path undoes this for itself.
  base::BlockStopSignals();
  base::Logf log(base::TimestampedSink(STDERR_FILENO, base::RealClock()));
  std::vector<std::string> args(argv + 1, argv + argc);
  // The word is dropped before the call, so runDaemon sees only what follows it: `run -h` arrives
  // as `-h`.
  if (!args.empty() && args[0] == "run") {
    return runDaemon(std::vector<std::string>(args.begin() + 1, args.end()), log);
  }
  if (!args.empty() && (args[0] == "install" || args[0] == "uninstall")) {
    return runInstallCommand(args[0], std::vector<std::string>(args.begin() + 1, args.end()), log);
  }
  // All words are passed on, the first included, because it selects the row. `-warden` goes to the
  // internal commands, while `--help`, a bare `update` and an empty command line go on to the
  // client.
  if (!args.empty() && args[0].starts_with("-") && args[0] != "-h" && args[0] != "--help") {
    return runInternal(args, log);
  }
  return runClient(args, log);
}
