// pelmor-agent: the host agent. `run` keeps the guest up and observes it until interrupted.
#include <unistd.h>

#include <iostream>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/host/config.h"
#include "agent/host/run.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/stop_signals.h"
#include "base/task_group.h"

namespace pelmor {
namespace {

constexpr char kUsage[] =
    "usage: pelmor-agent run\n"
    "  run    the host agent in this console: launch or adopt the guest, converge it and observe\n"
    "         it until SIGTERM or Ctrl-C (the guest keeps running for the next agent)\n";

// Builds the configuration and runs the agent until `ctx` ends.
base::Status runHost(const base::Context& ctx, const base::Logf& log) {
  return host::Run(ctx, host::ConfigFromEnv(), log);
}

int runDaemon(const std::vector<std::string>& args, const base::Logf& log) {
  base::FlagSet flags("pelmor run", base::ErrorHandling::kExitOnError);
  (void)flags.Parse(args);  // no flags: -h prints the usage, any flag exits 2, words are ignored

  // The first interrupt cancels the run; the cancel makes every later one a no-op.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Status result;
  {
    base::TaskGroup signals;
    signals.Go([&cancel](std::stop_token stop) { base::WatchStopSignals(stop, cancel); });
    result = runHost(ctx, log);
    cancel();
  }
  if (!result) {
    log("host agent: {}", result.error());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace pelmor

int main(int argc, char** argv) {
  using namespace pelmor;
  base::BlockStopSignals();
  base::Logf log(base::TimestampedSink(STDERR_FILENO, base::RealClock()));
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != "run") {
    std::cerr << kUsage;
    return 2;
  }
  return runDaemon(std::vector<std::string>(args.begin() + 1, args.end()), log);
}
