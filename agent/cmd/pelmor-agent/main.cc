// pelmor-agent: the host agent's program and its faces. `run` is the daemon (the agent service
// under the service manager, else in this console); a first argument that is a flag names one of
// the internal one-shot commands; everything else is the command-line client's.
#include <unistd.h>

#include <functional>
#include <iostream>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host/beat.h"
#include "agent/host/config.h"
#include "agent/host/environment.h"
#include "agent/host/one_shots.h"
#include "agent/host/run.h"
#include "agent/host/services.h"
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

// Until the command-line client lands, every word it would take gets this usage.
constexpr char kUsage[] =
    "usage: pelmor-agent run\n"
    "  run    the host agent in this console: launch or adopt the guest, converge it and observe\n"
    "         it until SIGTERM or Ctrl-C (the guest keeps running for the next agent)\n"
    "  -help  the internal one-shot commands\n";

// Builds the configuration and runs the agent until `ctx` ends.
base::Status runHost(const base::Context& ctx, const base::Logf& log) {
  return host::Run(ctx, host::ConfigFromEnv(), log);
}

// Runs `work` under a context that the first SIGTERM or SIGINT cancels.
template <typename Work>
auto untilStopSignal(Work work) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::TaskGroup signals;
  signals.Go([&cancel](std::stop_token stop) { base::WatchStopSignals(stop, cancel); });
  auto result = work(ctx);
  cancel();
  return result;
}

int runDaemon(const std::vector<std::string>& args, const base::Logf& log) {
  base::FlagSet flags("pelmor run", base::ErrorHandling::kExitOnError);
  (void)flags.Parse(args);  // no flags: -h prints the usage, any flag exits 2, words are ignored

  const host::DataFolder folder = host::DataFolder::ThisMachine();
  if (host::runService(*host::thisServiceHost(folder), folder, runHost, log)) return 0;

  base::Status result =
      untilStopSignal([&](const base::Context& ctx) { return runHost(ctx, log); });
  if (!result) {
    log("host agent: {}", result.error());
    return 1;
  }
  return 0;
}

// One internal command: its flag (a text flag counts when its value is not empty), and its work,
// which gets the flag's value. Rows run in the table's order: the first present one runs.
struct internalRow {
  std::string_view flag;
  bool text;
  std::string_view usage;
  bool watches_signals;
  std::function<int(const base::Context&, const std::string& value, const base::Logf&)> run;
};

const std::vector<internalRow>& internalRows() {
  static const std::vector<internalRow> rows = {
      {"fetch-update", true,
       "the update verb of an install that predates --update: refused, naming the reinstall", true,
       [](const base::Context&, const std::string&, const base::Logf&) {
         return host::fetchUpdate(std::cout);
       }},
      {"guest-shutdown", true,
       "power the guest VM at this QMP socket off cleanly, then exit -- the guest unit's "
       "ExecStop, not an operator command",
       true,
       [](const base::Context& ctx, const std::string& sock, const base::Logf& log) {
         return host::guestShutdown(ctx, sock, log);
       }},
      {"warden", false,
       "watch the agent's beat and end a wedged agent for the service manager to restart -- the "
       "pelmor-warden Windows service's program, Windows only",
       false,
       [](const base::Context&, const std::string&, const base::Logf& log) {
         const host::DataFolder folder = host::DataFolder::ThisMachine();
         host::ProcessEnvironment env;
         return host::runWarden(*host::thisServiceHost(folder), folder, host::beatTick(env),
                                std::cerr, log);
       }},
  };
  return rows;
}

int runInternal(const std::vector<std::string>& args, const base::Logf& log) {
  base::FlagSet flags("pelmor-agent", base::ErrorHandling::kExitOnError);
  const std::vector<internalRow>& rows = internalRows();
  std::vector<std::string> texts(rows.size());
  std::unique_ptr<bool[]> bools(new bool[rows.size()]());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].text) {
      flags.StringVar(&texts[i], std::string(rows[i].flag), "", std::string(rows[i].usage));
    } else {
      flags.BoolVar(&bools[i], std::string(rows[i].flag), false, std::string(rows[i].usage));
    }
  }
  (void)flags.Parse(args);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].text ? texts[i].empty() : !bools[i]) continue;
    const internalRow& row = rows[i];
    if (!row.watches_signals) return row.run(base::Context::Background(), texts[i], log);
    return untilStopSignal([&](const base::Context& ctx) { return row.run(ctx, texts[i], log); });
  }
  std::cerr << "pelmor: no internal helper named in " << base::Quote(base::Join(args, " "))
            << " (did you mean `pelmor run`?)\n";
  return 2;
}

}  // namespace
}  // namespace pelmor

int main(int argc, char** argv) {
  using namespace pelmor;
  base::BlockStopSignals();
  base::Logf log(base::TimestampedSink(STDERR_FILENO, base::RealClock()));
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "run") {
    return runDaemon(std::vector<std::string>(args.begin() + 1, args.end()), log);
  }
  // install and uninstall join this dispatch together with the installer's operations.
  if (!args.empty() && args[0].starts_with("-") && args[0] != "-h" && args[0] != "--help") {
    return runInternal(args, log);
  }
  std::cerr << kUsage;
  return 2;
}
