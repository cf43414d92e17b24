// pelmor-guest-agent: the agent inside the guest. systemd starts it as `run --guest`, the
// control daemon that serves the host over the virtio serial port for one connection, as
// `run --deadman`, the host-link deadman, and the guest's units run its one-shot commands
// (`--converge`, `--node-storage`, `--app-stopped=<app>`, ...).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/guestagent/app_usage.h"
#include "agent/guestagent/apps/clean_stop.h"
#include "agent/guestagent/backup/backup_restore.h"
#include "agent/guestagent/backup/backup_run.h"
#include "agent/guestagent/converge.h"
#include "agent/guestagent/core/executor.h"
#include "agent/guestagent/core/job_slot.h"
#include "agent/guestagent/deadman/run_deadman.h"
#include "agent/guestagent/ring/hass_db_check.h"
#include "agent/guestagent/ring/hass_db_restore.h"
#include "agent/guestagent/ring/inbound.h"
#include "agent/guestagent/ring/quiesced_member.h"
#include "agent/guestagent/ring/ring_env.h"
#include "agent/guestagent/ring/start_evaluation.h"
#include "agent/guestagent/ring/start_member.h"
#include "agent/guestagent/serve.h"
#include "agent/guestagent/storage/node_storage_run.h"
#include "agent/guestagent/storage/primary_storage.h"
#include "agent/guestagent/tools_path.h"
#include "agent/guestagent/units/bin_push.h"
#include "agent/guestagent/units/units.h"
#include "agent/guestfirmware/fd_stream.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/read_file.h"
#include "base/stop_signals.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "shared/sdnotify/sdnotify.h"

namespace pelmor {
namespace {

using namespace std::chrono_literals;

// RunGuest opens this device to serve the host, while TestLaunch only checks that it is there, so
// a change of path changes both the daemon and the self-test of a staged copy.
constexpr char kControlPort[] = "/dev/virtio-ports/pelmor.control";
// Two waits share this value: how long a stop may take before StopTimer forces the exit, and the
// pause RunGuest makes after the host disconnects. Changing it moves both.
constexpr auto kStopGrace = 5s;

// Exit code 1 means the work failed, apart from the 2 a wrong command line gets. std::exit does
// not destroy local objects, so UnderStopContext calls this only after the work has returned and
// its own locals are gone.
[[noreturn]] void Fatal(const base::Logf& log, const base::Error& error, std::string_view what) {
  log("{}: {}", what, error);
  std::exit(1);
}

// Once the stop context ends, the process exits five seconds later, whatever still runs.
void StopTimer(std::stop_token stop, const base::Context& stopped) {
  // WaitFor is true while the context lives on: the timer starts only once it has ended.
  while (!stop.stop_requested() && stopped.WaitFor(200ms)) {
  }
  // The loop above ends for two reasons. A stop request on the token means the timer itself is no
  // longer wanted, so it leaves without ending the process; otherwise the context has ended and
  // the grace begins.
  if (stop.stop_requested()) return;
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  // Sleeping in 50 ms steps instead of once for 5 s lets a RunGuest that finishes in time take its
  // timer down promptly. The steady clock keeps a change of the guest's wall time from stretching
  // or cutting the grace.
  while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  if (stop.stop_requested()) return;
  // _Exit runs no destructors or exit handlers, which could touch objects that other threads still
  // use. It need not flush stdio either, so that is done here first. Code 0 makes a forced end
  // after a stop signal count as a clean one.
  std::fflush(nullptr);
  std::_Exit(0);
}

// The ring's settings of this process: the run folder from PELMOR_RUN_DIR, the log.
guestagent::internal::RingEnv RingEnvOf(const base::Logf& log) {
  guestagent::internal::RingEnv env;
  env.log = log;
  // A variable that is set but empty counts as unset: run_dir then keeps the value RingEnv starts
  // with.
  if (const char* run_dir = std::getenv("PELMOR_RUN_DIR"); run_dir != nullptr && *run_dir) {
    env.run_dir = run_dir;
  }
  return env;
}

// The control daemon for one host connection.
base::Status RunGuest(const base::Context& stopped, const base::Logf& log) {
  guestagent::OsExecutor executor;
  const guestagent::BinDirs bin_dirs = guestagent::BinDirs::FromEnvironment();
  // The units are written before any task starts or the port is opened, so a failure here returns
  // with nothing to cancel or close.
  if (base::Status written =
          guestagent::WriteUnits(stopped, executor, guestagent::UnitPaths::FromEnvironment());
      !written) {
    return written;
  }
  // The daemon's own tasks end with it, also when the host went away without a stop signal.
  auto [lifetime, end_tasks] = base::WithCancel(stopped);
  // The tasks below hold references to ring, executor and lifetime. These must stay declared
  // before daemon_tasks, so that they are destroyed after it.
  const guestagent::internal::RingEnv ring = RingEnvOf(log);
  guestagent::internal::UsageWalks usage(lifetime, executor, log);
  base::TaskGroup daemon_tasks;
  // Hands ServeStamped the daemon's own group and lifetime, so work put there falls under the same
  // cancellation as the two tasks started below.
  guestagent::internal::DaemonJobs jobs{lifetime, daemon_tasks};
  // Declared after daemon_tasks and therefore destroyed before it: on every return from here on,
  // lifetime is cancelled first and the group goes away second. In the other order the group would
  // be torn down while its tasks had not yet been told to end.
  struct EndTasks {
    base::CancelFunc& end;
    ~EndTasks() { end(); }
  } end_on_return{end_tasks};
  daemon_tasks.Go([&] {
    // A failed inbound channel costs only the snapshots named in the log line; the host is still
    // served. In the --inbound-listen mode, where the channel is the whole job, the same failure
    // is fatal.
    if (base::Status served = guestagent::ListenInbound(lifetime, executor, ring); !served) {
      log("inbound channel: {}; apps' own restarts will not be snapshotted", served.error());
    }
  });
  daemon_tasks.Go([&] { guestagent::EvaluateStarts(lifetime, executor, ring); });
  // A refused trial ends this agent, so that systemd brings the committed one back.
  if (base::Status settled = guestagent::BinStartup(stopped, executor, bin_dirs, log); !settled) {
    // The error travels through UnderStopContext to Fatal, so the process exits with 1. The port
    // has not been opened yet at this point, and the guard above ends the tasks already running.
    return settled;
  }
  // O_CLOEXEC keeps programs the agent runs from inheriting the port and holding it open after it
  // is closed here. O_NOCTTY keeps the device from becoming the process's controlling terminal.
  int fd = ::open(kControlPort, O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", kControlPort));
  guestfirmware::FdStream port(fd, kControlPort);
  // Comes after the open on purpose: an agent that cannot open its port has returned above and
  // never reaches the commit.
  guestagent::BinCommit(stopped, executor, bin_dirs, log);

  base::TaskGroup tasks;
  // Runs beside ServeStamped, so that a session which does not return after a stop signal cannot
  // keep the process alive beyond the grace. It watches stopped rather than lifetime, because
  // lifetime also ends when this function merely returns.
  tasks.Go([&stopped](std::stop_token stop) { StopTimer(stop, stopped); });
  (void)sdnotify::Notify("READY=1");

  base::Status served = guestagent::ServeStamped(
      stopped, port, executor, log, guestagent::kHostContactPath, &ring, &usage, &jobs);
  // Closed before the result is looked at and before the pause below, so the port is free on both
  // paths and is not held through the five seconds.
  port.Close();
  if (!served) return served;
  log("control: the host disconnected; handing the port back and restarting");
  // Waits up to 5 s, or less if a stop signal ends the context. Both outcomes lead to the same
  // clean return, so the result is not used. A failed session has already returned above without
  // this pause.
  stopped.WaitFor(kStopGrace);
  return {};
}

// Runs `work` under the stop context that SIGTERM and SIGINT end; a failure is fatal as `what`.
template <typename Work>
int UnderStopContext(const base::Logf& log, std::string_view what, Work work) {
  // A new thread inherits the signal mask of the thread that starts it, so the signals are blocked
  // before the work can start any.
  base::BlockStopSignals();
  base::Status result = base::UntilStopSignal(work);
  // Fatal does not return, so the 0 below is reached only when the work succeeded. A command that
  // must not fail its unit therefore has to return an empty status from its own lambda.
  if (!result) Fatal(log, result.error(), what);
  return 0;
}

int RunDaemon(const std::vector<std::string>& args, const base::Logf& log) {
  base::FlagSet flags("pelmor-guest-agent run", base::ErrorHandling::kExitOnError);
  bool guest = false;
  bool deadman = false;
  bool inbound_listen = false;
  flags.BoolVar(&guest, "guest", false, "serve the host over the virtio-serial control channel");
  flags.BoolVar(&deadman, "deadman", false, "run the host-agent deadman");
  flags.BoolVar(&inbound_listen, "inbound-listen", false,
                "serve the inbound channel alone -- what `run --guest` does inside itself, for a "
                "harness with no host");
  (void)flags.Parse(args);
  sdnotify::Adopt();

  // The modes are tested in the order deadman, guest, inbound-listen, and the first one set runs
  // alone: `run --guest --deadman` is a deadman.
  if (deadman) {
    // The deadman's lines carry their own prefix and no time stamp: the journal stamps them.
    base::Logf plain([](std::string_view line) { std::cerr << line << '\n'; });
    // Only RunDeadman writes through plain. If it fails, the fatal line still goes through log,
    // with its time stamp.
    return UnderStopContext(log, "deadman", [&plain](const base::Context& stopped) {
      guestfirmware::OsExecutor executor;
      return deadman::RunDeadman(stopped, executor, deadman::DeadmanEnv::FromProcess(), plain);
    });
  }
  if (guest) {
    return UnderStopContext(log, "guest agent", [&log](const base::Context& stopped) {
      return RunGuest(stopped, log);
    });
  }
  if (inbound_listen) {
    return UnderStopContext(log, "inbound channel", [&log](const base::Context& stopped) {
      guestagent::OsExecutor executor;
      const guestagent::internal::RingEnv ring = RingEnvOf(log);
      // The same arrangement as in RunGuest, without the guard object: there is a single way out,
      // so one call to end_pass before the return is enough. An early return added in between
      // would need to make that call too.
      auto [lifetime, end_pass] = base::WithCancel(stopped);
      base::TaskGroup pass;
      pass.Go([&] { guestagent::EvaluateStarts(lifetime, executor, ring); });
      base::Status served = guestagent::ListenInbound(lifetime, executor, ring);
      end_pass();
      return served;
    });
  }
  std::cerr << "pelmor-guest-agent run: say which one: --guest, --deadman or --inbound-listen\n";
  return 2;
}

// The push protocol's cheap self-test of a staged copy: what it can check without the port.
int TestLaunch() {
  // stat asks only whether the name leads to something, following a symbolic link to its target.
  // It does not open the port, so the test can run while another process holds it.
  struct stat st {};
  if (::stat(kControlPort, &st) != 0) {
    std::cerr << "pelmor-guest-agent: test launch: "
              << base::Error::FromErrno(errno, "stat", kControlPort).message() << "\n";
    return 1;
  }
  std::cout << "pelmor-guest-agent: test launch ok\n";
  return 0;
}

base::Result<std::string> ReadStandardInput() {
  // Reads up to end of file and keeps every byte, a final newline included. The extra parentheses
  // around the first iterator stop the line from being parsed as a function declaration.
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (std::cin.bad()) return base::Fail(base::Error("read standard input: input/output error"));
  return text;
}

// What main reads of the environment for the one-shot commands.
struct CommandEnv {
  // Empty when the variable is not set. The app-stopped command then passes RecordAppStop an empty
  // string, the same as for a variable set to nothing.
  std::optional<std::string> service_result;  // systemd's SERVICE_RESULT of a unit's stop
};

// The one-shot commands: the first flag set, in the command table's order, decides.
int RunInternal(const std::vector<std::string>& args, const CommandEnv& env,
                const base::Logf& log) {
  base::FlagSet flags("pelmor-guest-agent", base::ErrorHandling::kExitOnError);
  bool converge = false, converge_stop = false;
  bool test_launch = false, write_units = false;
  bool node_storage = false, primary_storage = false, primary_storage_stop = false;
  flags.BoolVar(&converge, "converge", false,
                "render, warm and start every app the replicated volume names, then exit -- "
                "pelmor-apps.service's ExecStart");
  flags.BoolVar(&converge_stop, "converge-stop", false,
                "stop the app units this node converged to -- pelmor-apps.service's ExecStop");
  // A command that takes a value counts as given only when its value is not empty.
  // `--app-stopped=` therefore selects nothing and, alone, ends in the usage error at the bottom
  // with code 2.
  std::string app_stopped, app_starting, clock;
  flags.BoolVar(&node_storage, "node-storage", false,
                "build every tier /run/pelmor/node-storage.json names and attach the resource -- "
                "pelmor-node-storage.service's ExecStart");
  flags.BoolVar(&primary_storage, "primary-storage", false,
                "format on first use, mount the replicated volume -- "
                "pelmor-primary-storage.service's ExecStart");
  flags.BoolVar(&primary_storage_stop, "primary-storage-stop", false,
                "unmount the replicated volume -- pelmor-primary-storage.service's ExecStop");
  flags.BoolVar(&write_units, "write-units", false,
                "render the units this agent owns into /run/systemd/system and reload -- what "
                "`run --guest` does at start, for a harness with no host");
  flags.BoolVar(&test_launch, "test-launch", false,
                "the push protocol's cheap self-test: check what a staged copy can check without "
                "the port, then exit 0");
  flags.StringVar(&app_starting, "app-starting", "",
                  "take this app's ring member; the rendered container unit's ExecStartPre");
  flags.StringVar(&clock, "clock", "",
                  "take this app's quiesced clock sample -- an internal flag a harness invokes; "
                  "the product drives this verb from the host");
  // Three of these select a command (backup, backup_restore, backup_adopt); the others only
  // qualify one and are not looked at without it.
  std::string backup, backup_restore, restore_app, restore_snapshot, backup_adopt, adopt_key;
  flags.StringVar(&backup, "backup", "",
                  "run the backup in line into the REST repository at this URL, under the key the "
                  "volume holds, and print its report as JSON -- an internal flag a harness "
                  "invokes; the product drives this verb from the host");
  flags.StringVar(&backup_restore, "backup-restore", "",
                  "put one night of the backup at this REST URL into the ring as a member (-app, "
                  "-snapshot) and print the member's path -- an internal flag a harness invokes; "
                  "the product drives this verb from the host");
  flags.StringVar(&restore_app, "app", "", "with -backup-restore: the app");
  flags.StringVar(&restore_snapshot, "snapshot", "latest",
                  "with -backup-restore: the night, a snapshot id or latest");
  flags.StringVar(&backup_adopt, "backup-adopt", "",
                  "add the volume's key to the repository at this REST URL, opened once with -key "
                  "-- an internal flag a harness invokes; the product drives this verb from the "
                  "host");
  flags.StringVar(&adopt_key, "key", "",
                  "with -backup-adopt: a file holding the key that opens the repository, or - to "
                  "read it from standard input");
  flags.StringVar(&app_stopped, "app-stopped", "",
                  "record whether this app's data was flushed by a clean stop; the rendered "
                  "container unit's ExecStopPost");
  bool dbcheck = false;
  flags.BoolVar(&dbcheck, "dbcheck", false,
                "run Home Assistant's recorder check in line and print its report as JSON -- an "
                "internal flag a harness invokes; the product drives this verb from the host");
  std::string dbrestore;
  flags.StringVar(&dbrestore, "dbrestore", "",
                  "restore Home Assistant's recorder database from this ring member -- an internal "
                  "flag a harness invokes; the product drives this verb from the host");
  (void)flags.Parse(args);

  guestagent::OsExecutor executor;
  // Returns before any stop context is set up: the self-test is a single check with nothing to
  // cancel.
  if (test_launch) return TestLaunch();
  if (write_units) {
    return UnderStopContext(log, "write-units", [&](const base::Context& stopped) {
      return guestagent::WriteUnits(stopped, executor, guestagent::UnitPaths::FromEnvironment());
    });
  }
  if (primary_storage_stop || primary_storage) {
    // The stop wins: a unit told both is going down.
    const bool stopping = primary_storage_stop;
    return UnderStopContext(log, stopping ? "primary-storage-stop" : "primary-storage",
                            [&](const base::Context& ctx) {
                              return stopping ? guestagent::PrimaryStorageStop(ctx, executor)
                                              : guestagent::PrimaryStorage(ctx, executor, log);
                            });
  }
  if (!app_starting.empty()) {
    // A unit's start never fails on our account: the app starts even without its member.
    return UnderStopContext(log, "app-starting", [&](const base::Context& ctx) -> base::Status {
      base::Result<std::string> took =
          guestagent::TakeStartMember(ctx, executor, RingEnvOf(log), app_starting);
      // Both outcomes are logged and both return an empty status, so the command exits with 0 even
      // when no member was taken.
      if (took) {
        log("app-starting {}: {}", app_starting, *took);
      } else {
        log("app-starting {}: {} (starting anyway)", app_starting, took.error());
      }
      return {};
    });
  }
  if (!clock.empty()) {
    // The label is a temporary string passed as a view; it lives until this call returns, which
    // covers its use in Fatal. For `--clock=web` a failure is logged as "clock web: ...", and
    // unlike app-starting it gives exit code 1.
    return UnderStopContext(log, "clock " + clock, [&](const base::Context& ctx) -> base::Status {
      guestagent::internal::RingEnv ring = RingEnvOf(log);
      // The time comes from the ring's own clock and is read before TakeClockMember begins its
      // work, so it marks the start of the sample.
      base::Result<std::string> took =
          guestagent::TakeClockMember(ctx, executor, ring, clock, ring.clock->Now());
      if (!took) return base::Fail(took.error());
      log("clock {}: {}", clock, *took);
      return {};
    });
  }
  if (!backup.empty()) {
    return UnderStopContext(log, "backup", [&](const base::Context& ctx) -> base::Status {
      // runBackup hands back a report and no error, so this command fails only if the report
      // cannot be encoded. Exit code 0 says that a report was printed; how the backup went has to
      // be read from the JSON.
      guestagent::BackupReport report =
          guestagent::internal::runBackup(ctx, executor, backup, "", {}, log);
      base::Result<std::string> encoded = base::EncodeJson(report);
      if (!encoded) return base::Fail(encoded.error());
      std::cout << *encoded << "\n";
      return {};
    });
  }
  if (!backup_restore.empty()) {
    return UnderStopContext(log, "backup-restore", [&](const base::Context& ctx) -> base::Status {
      base::Result<std::string> member = guestagent::internal::RestoreBackupMember(
          ctx, executor, backup_restore, restore_snapshot, restore_app, log);
      if (!member) return base::Fail(member.error());
      // Standard output carries the path alone, since log writes to standard error. A caller can
      // capture the output as it stands.
      std::cout << *member << "\n";
      return {};
    });
  }
  if (!backup_adopt.empty()) {
    return UnderStopContext(log, "backup-adopt", [&](const base::Context& ctx) -> base::Status {
      // The key never stands on a command line: it comes from a file or standard input.
      base::Result<std::string> key = adopt_key == "-"    ? ReadStandardInput()
                                      : adopt_key.empty() ? base::Result<std::string>("")
                                                          : base::ReadFile(adopt_key);
      // A key that cannot be read stops the command before the repository is touched. With
      // `--key=-` the key is read from standard input, with `--key=/tmp/k` from that file; leaving
      // -key out is no error here and passes an empty key on.
      if (!key) return base::Fail(key.error());
      return guestagent::internal::adoptBackup(ctx, executor, backup_adopt, *key, log);
    });
  }
  if (dbcheck) {
    return UnderStopContext(log, "dbcheck", [&](const base::Context& ctx) -> base::Status {
      // As with the backup, the check yields a report rather than an error, and only a failed
      // encoding makes the exit code 1.
      base::Result<std::string> encoded =
          base::EncodeJson(guestagent::internal::hassDBCheck(ctx, executor, log));
      if (!encoded) return base::Fail(encoded.error());
      std::cout << *encoded << "\n";
      return {};
    });
  }
  if (!dbrestore.empty()) {
    return UnderStopContext(log, "dbrestore", [&](const base::Context& ctx) -> base::Status {
      // Unlike the two hooks of an app's unit, a failed restore is passed on and ends the process
      // with 1, so the success line below is logged only after a completed one.
      if (base::Status restored =
              guestagent::internal::RestoreRecorder(ctx, executor, RingEnvOf(log), dbrestore);
          !restored) {
        return restored;
      }
      log("dbrestore: restored from {}", dbrestore);
      return {};
    });
  }
  if (!app_stopped.empty()) {
    // A unit's stop never fails on our account: the worst outcome is a "crash" member later.
    return UnderStopContext(log, "app-stopped", [&](const base::Context& ctx) -> base::Status {
      if (base::Status recorded = guestagent::RecordAppStop(ctx, executor, app_stopped,
                                                            env.service_result.value_or(""));
          !recorded) {
        log("app-stopped {}: {} (the next member will read as crash-consistent)", app_stopped,
            recorded.error());
      }
      return {};
    });
  }
  if (node_storage) {
    return UnderStopContext(log, "node storage", [&](const base::Context& ctx) {
      // NodeStorage writes its lines straight to standard error, without the time stamps log adds;
      // only its final error goes through log.
      return guestagent::NodeStorage(ctx, executor, std::cerr);
    });
  }
  if (converge_stop || converge) {
    // The stop wins: a unit told both is going down.
    const bool stopping = converge_stop;
    return UnderStopContext(log, stopping ? "converge-stop" : "converge",
                            [&](const base::Context& ctx) -> base::Status {
                              if (stopping)
                                return guestagent::ConvergeStop(ctx, executor, {.log = log});
                              // The value Converge returns is dropped, and only its error decides
                              // the exit code. The lambda spells out its return type because its
                              // returns differ in type: a failure, an empty status and the result
                              // of ConvergeStop.
                              auto converged =
                                  guestagent::Converge(ctx, executor, "", {.log = log});
                              if (!converged) return base::Fail(converged.error());
                              return {};
                            });
  }
  // Also reached when the flags are valid but select no command, such as `--app=web` without
  // -backup-restore.
  std::cerr << "pelmor-guest-agent: no internal helper named in "
            << base::Quote(base::Join(args, " ")) << "\n";
  return 2;
}

// Keeps unset apart from set but empty, and returns a copy. main needs the copy for PATH: the
// setenv that follows could invalidate the pointer std::getenv gave.
std::optional<std::string> Getenv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace
}  // namespace pelmor

// The first argument alone chooses the path: the word `run` leads to the daemons, a leading dash
// to the one-shot commands. `--guest` without `run` is therefore parsed by RunInternal, which does
// not define that flag.
int main(int argc, char** argv) {
  using namespace pelmor;
  // Before any thread exists: setenv racing a lookup of PATH in another thread is undefined.
  if (auto path = guestagent::PathWithTools(Getenv("PATH"), Getenv("PELMOR_TOOLS_BIN"))) {
    ::setenv("PATH", path->c_str(), 1);
  }
  // Log lines go to standard error, leaving standard output to the reports and paths the one-shot
  // commands print.
  base::Logf log(base::TimestampedSink(STDERR_FILENO, base::RealClock()));
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "run") {
    // The word `run` is dropped, so RunDaemon's flag set sees only flags: `run --guest` arrives as
    // `--guest`.
    return RunDaemon(std::vector<std::string>(args.begin() + 1, args.end()), log);
  }
  if (!args.empty() && args[0].starts_with("-")) {
    return RunInternal(args, CommandEnv{Getenv("SERVICE_RESULT")}, log);
  }
  // Reached with no arguments at all or with a first word other than `run` that has no leading
  // dash.
  std::cerr << "pelmor-guest-agent: the in-guest agent; invoked by the guest's units as "
               "`run --guest`, `run --deadman`, `--converge` or `--converge-stop`\n";
  return 2;
}
