// pelmor-guest-agent: the agent inside the guest. systemd starts it as `run --guest`, the
// control daemon that serves the host over the virtio serial port for one connection; the units
// it renders run it as one-shot commands (`--converge`, `--converge-stop`, `--app-stopped=<app>`).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/guestagent/clean_stop.h"
#include "agent/guestagent/converge.h"
#include "agent/guestagent/executor.h"
#include "agent/guestagent/serve.h"
#include "agent/guestagent/tools_path.h"
#include "agent/guestfirmware/fd_stream.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/stop_signals.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "shared/sdnotify/sdnotify.h"

namespace pelmor {
namespace {

using namespace std::chrono_literals;

constexpr char kControlPort[] = "/dev/virtio-ports/pelmor.control";
constexpr auto kStopGrace = 5s;

[[noreturn]] void Fatal(const base::Logf& log, const base::Error& error, std::string_view what) {
  log("{}: {}", what, error);
  std::exit(1);
}

// Once the stop context ends, the process exits five seconds later, whatever still runs.
void StopTimer(std::stop_token stop, const base::Context& stopped) {
  // WaitFor is true while the context lives on: the timer starts only once it has ended.
  while (!stop.stop_requested() && stopped.WaitFor(200ms)) {
  }
  if (stop.stop_requested()) return;
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  if (stop.stop_requested()) return;
  std::fflush(nullptr);
  std::_Exit(0);
}

// The control daemon for one host connection.
base::Status RunGuest(const base::Context& stopped, const base::Logf& log) {
  int fd = ::open(kControlPort, O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", kControlPort));
  guestfirmware::FdStream port(fd, kControlPort);

  base::TaskGroup tasks;
  tasks.Go([&stopped](std::stop_token stop) { StopTimer(stop, stopped); });
  (void)sdnotify::Notify("READY=1");

  guestagent::OsExecutor executor;
  base::Status served = guestagent::ServeStamped(stopped, port, executor, log);
  port.Close();
  if (!served) return served;
  log("control: the host disconnected; handing the port back and restarting");
  stopped.WaitFor(kStopGrace);
  return {};
}

int RunDaemon(const std::vector<std::string>& args, const base::Logf& log) {
  base::FlagSet flags("pelmor-guest-agent run", base::ErrorHandling::kExitOnError);
  bool guest = false;
  flags.BoolVar(&guest, "guest", false, "serve the host over the virtio-serial control channel");
  (void)flags.Parse(args);

  base::BlockStopSignals();
  auto [stopped, stop] = base::WithCancel(base::Context::Background());
  sdnotify::Adopt();

  if (!guest) {
    std::cerr << "pelmor-guest-agent run: say which one: --guest\n";
    return 2;
  }
  base::Status result;
  {
    base::TaskGroup signals;
    signals.Go([&stop](std::stop_token token) { base::WatchStopSignals(token, stop); });
    result = RunGuest(stopped, log);
    stop();
  }
  if (!result) Fatal(log, result.error(), "guest agent");
  return 0;
}

// What main reads of the environment for the one-shot commands.
struct CommandEnv {
  std::optional<std::string> service_result;  // systemd's SERVICE_RESULT of a unit's stop
};

// The one-shot commands: the first flag set, in the command table's order, decides.
int RunInternal(const std::vector<std::string>& args, const CommandEnv& env,
                const base::Logf& log) {
  base::FlagSet flags("pelmor-guest-agent", base::ErrorHandling::kExitOnError);
  bool converge = false;
  bool converge_stop = false;
  flags.BoolVar(&converge, "converge", false,
                "render, warm and start every app the replicated volume names, then exit -- "
                "pelmor-apps.service's ExecStart");
  flags.BoolVar(&converge_stop, "converge-stop", false,
                "stop the app units this node converged to -- pelmor-apps.service's ExecStop");
  std::string app_stopped;
  flags.StringVar(&app_stopped, "app-stopped", "",
                  "record whether this app's data was flushed by a clean stop; the rendered "
                  "container unit's ExecStopPost");
  (void)flags.Parse(args);

  base::BlockStopSignals();
  auto [stopped, stop] = base::WithCancel(base::Context::Background());
  base::TaskGroup signals;
  signals.Go([&stop](std::stop_token token) { base::WatchStopSignals(token, stop); });
  guestagent::OsExecutor executor;

  // A failure fails the apps unit, which systemd then restarts.
  auto finish = [&log](std::string_view what, const base::Status& status) {
    if (status) return 0;
    log("{}: {}", what, status.error());
    return 1;
  };
  if (converge) {
    auto skipped = guestagent::Converge(stopped, executor, "", {.log = log});
    return finish("converge", skipped ? base::Status() : base::Fail(skipped.error()));
  }
  if (converge_stop) {
    return finish("converge-stop", guestagent::ConvergeStop(stopped, executor, {.log = log}));
  }
  if (!app_stopped.empty()) {
    // A unit's stop never fails on our account: the worst outcome is a "crash" member later.
    if (auto recorded = guestagent::RecordAppStop(stopped, executor, app_stopped,
                                                  env.service_result.value_or(""));
        !recorded) {
      log("app-stopped {}: {} (the next member will read as crash-consistent)", app_stopped,
          recorded.error());
    }
    return 0;
  }
  std::cerr << "pelmor-guest-agent: no internal helper named in "
            << base::Quote(base::Join(args, " ")) << "\n";
  return 2;
}

std::optional<std::string> Getenv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace
}  // namespace pelmor

int main(int argc, char** argv) {
  using namespace pelmor;
  // Before any thread exists: setenv racing a lookup of PATH in another thread is undefined.
  if (auto path = guestagent::PathWithTools(Getenv("PATH"), Getenv("PELMOR_TOOLS_BIN"))) {
    ::setenv("PATH", path->c_str(), 1);
  }
  base::Logf log(base::TimestampedSink(STDERR_FILENO, base::RealClock()));
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0].starts_with("-")) {
    return RunInternal(args, CommandEnv{Getenv("SERVICE_RESULT")}, log);
  }
  if (args.empty() || args[0] != "run") {
    std::cerr << "pelmor-guest-agent: the in-guest agent; invoked by the guest's units as "
                 "`run --guest`\n";
    return 2;
  }
  return RunDaemon(std::vector<std::string>(args.begin() + 1, args.end()), log);
}
