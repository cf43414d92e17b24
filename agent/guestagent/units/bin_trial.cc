// The trial of a pushed set at the agent's start, and its commit once the port is open.
#include <fmt/format.h>

#include <array>
#include <string>

#include "agent/guestagent/units/bin_files.h"
#include "agent/guestagent/units/bin_push.h"
#include "base/strings.h"

namespace pelmor::guestagent {

namespace {

using namespace std::chrono_literals;
using internal::binPath;
using internal::pickerRan;
using internal::runPath;

// The web programs, in the order they are tried.
constexpr std::array<std::string_view, 2> kWebNames{"pelmor-reverse-proxy", "pelmor-dashboard"};

std::string unitOf(std::string_view name) { return fmt::format("{}.service", name); }

// "<error>: <trimmed output>" of a failed command.
std::string failure(const base::RunResult& result) {
  return fmt::format("{}: {}", result.status.error().message(), base::TrimSpace(result.output));
}

// Goes by the printed word, not the exit status. Any other answer, such as "activating" or the
// empty output of a failed command, counts as not active.
bool unitActive(const base::Context& ctx, Executor& executor, const std::string& unit) {
  return base::TrimSpace(executor.Run(ctx, "systemctl", {"is-active", unit}).output) == "active";
}

// Tries the web units one after the other and returns at the first refusal. It renames nothing, so
// after a refusal the committed programs are still the old ones.
base::Status trialVerdict(const base::Context& ctx, Executor& executor, const BinDirs& dirs,
                          const base::Logf& log) {
  // The id only serves the messages; a missing file shows as "?" and does not stop the trial.
  const std::string release = internal::readTrimmed(binPath(dirs, "RELEASE.next"), "?");
  for (std::string_view name : kWebNames) {
    const std::string unit = unitOf(name);
    if (!unitActive(ctx, executor, unit)) {
      log("bin: trial of {}: {} is not running here (not the primary); its staged file commits "
          "on the cheap gate alone",
          release, unit);
      continue;
    }
    // The marker decides who restarts the unit. While it is there the restart happens here;
    // without it none is issued, and the two checks after this branch alone judge the unit.
    if (internal::exists(runPath(dirs, fmt::format("{}.update", name)))) {
      // Clears systemd's count of recent starts, so that earlier ones do not make it refuse this
      // one. A failure here is only logged, since the restart itself gives the answer.
      base::RunResult reset = executor.Run(ctx, "systemctl", {"reset-failed", unit});
      if (!reset.ok()) {
        log("bin: trial of {}: could not clear {}'s start budget first ({}); trialling anyway",
            release, unit, failure(reset));
      }
      // try-restart waits for the start job, and a unit that hangs must not hold up the agent for
      // longer than 60 seconds. It also succeeds on a unit that has stopped meanwhile, which the
      // next check catches.
      auto [restart_ctx, cancel] = base::WithTimeout(ctx, 60s);
      base::RunResult restarted = executor.Run(restart_ctx, "systemctl", {"try-restart", unit});
      cancel();
      if (!restarted.ok()) {
        return base::Fail(base::Errorf(
            "bin: trial of {} REFUSED: {} failed its real launch ({}); it has reverted to the "
            "committed binary by its own restart, and this agent exits so the committed agent "
            "comes back",
            release, unit, failure(restarted)));
      }
    } else {
      log("bin: trial of {}: {} came up with the member before it; verifying where it stands",
          release, unit);
    }
    if (!unitActive(ctx, executor, unit)) {
      return base::Fail(base::Errorf("bin: trial of {} REFUSED: {} is not active after its restart",
                                     release, unit));
    }
    // Being active is not enough, since the unit may have come back on its old binary. A missing
    // or empty marker reads as "unknown" and refuses the trial as well.
    if (const std::string ran = pickerRan(dirs, name); ran != "trial") {
      return base::Fail(base::Errorf(
          "bin: trial of {} REFUSED: {} is active but running the {} binary, not the staged one "
          "-- its start failed and systemd restarted it onto what it ran before",
          release, unit, ran));
    }
    log("bin: trial of {}: {} restarted on the staged binary and says READY", release, unit);
  }
  log("bin: trial of {}: verdict PASS; opening the port, then committing before anything is "
      "served",
      release);
  return {};
}

}  // namespace

base::Status BinStartup(const base::Context& ctx, Executor& executor, const BinDirs& dirs,
                        const base::Logf& log) {
  // The launcher's word for the agent itself separates the two kinds of start; anything but
  // "trial" leads to the cleanup below.
  if (pickerRan(dirs, kAgentName) == "trial") return trialVerdict(ctx, executor, dirs, log);
  const std::vector<std::string> staged = internal::stagedSet(dirs);
  // With no .next present the start is an ordinary one: nothing is logged and the web units are
  // left alone.
  if (staged.empty()) return {};
  log("bin: a staged set ({}) was left behind by a trial that did not commit: discarding it and "
      "putting both web units back on the committed binaries",
      base::Join(staged, ", "));
  // The staged files go first, so they are no longer there when the web units restart.
  internal::discardStaged(dirs);
  for (std::string_view name : kWebNames) {
    const std::string unit = unitOf(name);
    // A unit that is down, or that already runs something other than the trial binary, needs no
    // restart.
    if (!unitActive(ctx, executor, unit) || pickerRan(dirs, name) != "trial") continue;
    (void)executor.Run(ctx, "systemctl", {"reset-failed", unit});
    base::RunResult restarted = executor.Run(ctx, "systemctl", {"try-restart", unit});
    // Only logged: the committed agent must still open its port, so this path returns success
    // whatever the web units do.
    if (!restarted.ok()) {
      log("bin: try-restart {} after the failed trial: {}", unit, failure(restarted));
    }
  }
  return {};
}

void BinCommit(const base::Context& ctx, Executor& executor, const BinDirs& dirs,
               const base::Logf& log) {
  if (pickerRan(dirs, kAgentName) == "trial") {
    std::vector<std::string> renamed;
    // The agent is last in this order, so the web programs are in place before it. One failed
    // rename does not stop the others.
    for (std::string_view name : kBinNames) {
      base::Status moved =
          internal::renameFile(binPath(dirs, fmt::format("{}.next", name)), binPath(dirs, name));
      if (moved) {
        // A missing .next only means that the program was not part of this set, so it is neither
        // listed nor logged.
        renamed.emplace_back(name);
      } else if (!moved.error().IsNotExist()) {
        log("bin: committing {} failed ({}): the set is PARTIAL, and the next non-trial start "
            "discards what is left of it",
            name, moved.error());
      }
    }
    // The id follows the programs, so RELEASE does not name the new set before their renames have
    // been tried.
    base::Status released =
        internal::renameFile(binPath(dirs, "RELEASE.next"), binPath(dirs, "RELEASE"));
    if (!released && !released.error().IsNotExist()) {
      log("bin: committing {} failed ({}): the handshake will report the release this set "
          "replaced",
          "RELEASE", released.error());
    }
    // The renames on disk before anything relies on them: a torn commit would leave no agent.
    (void)internal::syncDir(dirs.bin);
    // Read back after the rename, so the line shows the id that is really in RELEASE, which is the
    // older one if that rename failed.
    log("bin: committed {}: {}", internal::readTrimmed(binPath(dirs, "RELEASE"), "?"),
        base::Join(renamed, " "));
    // The restarts of the trial counted against both units' start limits; clearing them gives
    // later restarts the full allowance.
    base::RunResult reset =
        executor.Run(ctx, "systemctl",
                     {"reset-failed", "pelmor-reverse-proxy.service", "pelmor-dashboard.service"});
    if (!reset.ok()) {
      log("bin: could not clear the web units' start budget after the commit ({})", failure(reset));
    }
  }
  // Done after any start, trial or not, and only after the agent's .ran marker was read above.
  // Left behind, that marker would make a later start look like a trial.
  for (std::string_view name : kBinNames) {
    (void)internal::removeQuiet(runPath(dirs, fmt::format("{}.update", name)));
    (void)internal::removeQuiet(runPath(dirs, fmt::format("{}.ran", name)));
  }
}

}  // namespace pelmor::guestagent
