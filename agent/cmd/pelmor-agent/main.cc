// pelmor-agent: the host agent. `run` keeps the guest up and observes it until interrupted.
#include <unistd.h>

#include <iostream>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/host/config.h"
#include "agent/host/release_commands.h"
#include "agent/host/run.h"
#include "agent/install/manifest.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/quote.h"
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

// The values of the internal commands' flags; a text flag counts when it is not empty.
struct internalFlags {
  std::string stage_manifest, chain, platform, release, system, min_pelmor, vm, inputs;
  std::string fetch_install, update, verify_agent;
};

void defineInternalFlags(base::FlagSet& fs, internalFlags& f) {
  fs.StringVar(&f.stage_manifest, "stage-manifest", "",
               "describe the artifacts in <dir> into <dir>/manifest.json and exit -- the release "
               "pipeline's manifest writer (with --chain, --platform, --release)");
  fs.StringVar(&f.fetch_install, "fetch-install", "",
               "download and verify the signed release (pelmor + vm chains) into <dir>, then exit "
               "(env: PELMOR_CHANNEL_URL, PELMOR_RELEASE, PELMOR_KEYRING)");
  fs.StringVar(&f.update, "update", "",
               "update this node to <target> (stable, latest, or a release id) -- fetch, verify, "
               "stage, stop the agent, swap, start, commit or revert -- then exit; the frozen "
               "update unit's verb (env: PELMOR_CHANNEL_URL, PELMOR_KEYRING, UPDATE_BASE, "
               "UPDATE_RUN_DIR)");
  fs.StringVar(&f.verify_agent, "verify-agent", "",
               "check that <dir>/pelmor-agent is the agent its signed <dir>/manifest.json(+.sig) "
               "names, against the node's release keyring, then exit (0 = it is) -- the update "
               "unit's check on the agent it fetched, run on the committed one (env: "
               "PELMOR_KEYRING)");
  fs.StringVar(&f.chain, "chain", "",
               "with --stage-manifest: the release chain the directory belongs to (pelmor, vm)");
  fs.StringVar(&f.platform, "platform", "",
               "with --stage-manifest: the platform arm within the chain (linux-amd64, "
               "windows-amd64 on pelmor; amd64 on vm)");
  fs.StringVar(&f.release, "release", "",
               "with --stage-manifest: the release id the directory is (e.g. v3.20260905.abc1234)");
  fs.StringVar(&f.system, "system", "",
               "with --stage-manifest --chain vm: the store path of the NixOS toplevel the image "
               "boots (Manifest.System)");
  fs.StringVar(&f.min_pelmor, "min-pelmor", "",
               "with --stage-manifest --chain vm: the oldest pelmor release this VM tolerates "
               "(Manifest.MinPelmor)");
  fs.StringVar(&f.vm, "vm", "",
               "with --stage-manifest --chain pelmor: the vm release this pelmor release is "
               "published beside");
  fs.StringVar(&f.inputs, "inputs", "",
               "with --stage-manifest --chain vm: the image's input hash (sha256 hex; nix eval "
               ".#artifacts.guest-disk.inputs)");
}

// Runs `work` under a context that SIGTERM or SIGINT cancels.
template <typename Work>
auto underSignals(Work work) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::TaskGroup signals;
  signals.Go([&cancel](std::stop_token stop) { base::WatchStopSignals(stop, cancel); });
  auto result = work(ctx);
  cancel();
  return result;
}

// The internal one-shot commands: the first row whose flag is present runs.
int runInternal(const std::vector<std::string>& args, const base::Logf& log) {
  base::FlagSet fs("pelmor-agent", base::ErrorHandling::kExitOnError);
  internalFlags f;
  defineInternalFlags(fs, f);
  (void)fs.Parse(args);

  if (!f.stage_manifest.empty()) {
    base::Status s = install::WriteManifest(f.stage_manifest, {.chain = f.chain,
                                                               .platform = f.platform,
                                                               .version = f.release,
                                                               .system = f.system,
                                                               .min_pelmor = f.min_pelmor,
                                                               .vm = f.vm,
                                                               .inputs = f.inputs});
    if (!s) {
      log("stage-manifest: {}", s.error());
      return 1;
    }
    return 0;
  }
  if (!f.fetch_install.empty()) {
    base::Status s = underSignals(
        [&](const base::Context& ctx) { return host::runFetchInstall(ctx, f.fetch_install, log); });
    if (!s) {
      log("fetch-install: {}", s.error());
      return 1;
    }
    return 0;
  }
  if (!f.update.empty()) {
    base::Result<std::string> line =
        underSignals([&](const base::Context& ctx) { return host::runUpdate(ctx, f.update, log); });
    if (!line) {
      log("update: {}", line.error());
      std::cout << line.error().message() << "\n";
      return 1;
    }
    std::cout << *line << "\n";
    return 0;
  }
  if (!f.verify_agent.empty()) {
    base::Status s = host::runVerifyAgent(f.verify_agent);
    if (!s) {
      std::cout << s.error().message() << "\n";
      return 1;
    }
    return 0;
  }
  std::string joined;
  for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
  std::cerr << "pelmor: no internal helper named in " << base::Quote(joined)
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
  if (!args.empty() && args[0].starts_with('-') && args[0] != "-h" && args[0] != "--help") {
    return runInternal(args, log);
  }
  if (args.empty() || args[0] != "run") {
    std::cerr << kUsage;
    return 2;
  }
  return runDaemon(std::vector<std::string>(args.begin() + 1, args.end()), log);
}
