// stop, start, update and version: the verbs that work with the agent down.
#include <fmt/format.h>

#include "agent/cli/options.h"
#include "agent/cli/state.h"
#include "agent/cli/submit.h"
#include "agent/cli/verbs.h"
#include "agent/cli/version_lines.h"
#include "agent/host/service/stop.h"
#include "agent/selfupdate/layout.h"
#include "base/quote.h"

namespace pelmor::cli {
namespace {

// A printer for the host's stop and start: one line per call on `out`.
base::Logf sayTo(std::ostream& out) {
  // Holds `out` by reference, so the printer must not outlive the stream. The flush shows each
  // step as it happens, not when the verb ends.
  return base::Logf([&out](std::string_view line) { out << line << "\n" << std::flush; });
}

// A permission error asks whether the terminal has the rights.
base::Error withRightsHint(const base::Error& error) {
  // Other errors pass through unchanged. A permission error "X" becomes "X (is this terminal
  // running as administrator?)" and wraps the original.
  if (!error.IsPermission()) return error;
  return base::Error::Wrapping(fmt::format("{} ({})", error.message(), kAdminWords), {error});
}

// The verbs without options or words.
bool noWords(std::string_view verb, const Words& words, std::ostream& err) {
  // False means that the complaint is already written, by the option set or by the line below, and
  // the caller just returns 2.
  Options options(fmt::format("pelmor {}", verb), err);
  if (!options.Parse(words)) return false;
  if (options.Args().empty()) return true;
  err << fmt::format("pelmor {}: takes no arguments\n", verb);
  return false;
}

// Shared by stop and start. Exit 1 marks work that failed, as against 2 for a command line that
// was refused.
int failedWithRights(std::string_view verb, const base::Error& error, std::ostream& err) {
  err << fmt::format("pelmor {}: {}\n", verb, withRightsHint(error));
  return 1;
}

}  // namespace

// Does its own parsing instead of using noWords, because it takes -sock.
int runStop(const base::Context& ctx, const Words& words, std::ostream& out, std::ostream& err) {
  std::string sock;
  Options options("pelmor stop", err);
  options.Sock(&sock);
  if (!options.Parse(words)) return 2;
  if (!options.Args().empty()) {
    err << "pelmor stop: takes no arguments\n";
    return 2;
  }
  // A copy, so the socket given on the command line holds for this stop and does not change the
  // shared state.
  host::Config cfg = state().config();
  cfg.admin_sock = sock;
  base::Status stopped = host::Stop(cfg, ctx, sayTo(out), state().stop_node, *state().services);
  if (!stopped) return failedWithRights("stop", stopped.error(), err);
  // Reached only once host::Stop has succeeded; its progress lines were printed before this
  // through sayTo.
  out << "pelmor is stopped: `pelmor start` brings it back, and so does the next boot\n";
  return 0;
}

int runStart(const base::Context& ctx, const Words& words, std::ostream& out, std::ostream& err) {
  if (!noWords("start", words, err)) return 2;
  base::Status started =
      host::Start(ctx, sayTo(out), state().start_agent, state().config().data_folder);
  if (!started) return failedWithRights("start", started.error(), err);
  return 0;
}

// Has two separate paths. With -vm the request goes to the running agent as an update-vm directive
// over the admin socket; without it the update unit is triggered through the layout's directories,
// and the agent's socket is not used. -to applies to both.
int runUpdate(const base::Context& ctx, const Words& words, std::ostream& out, std::ostream& err) {
  bool vm = false;
  std::string base_dir, run_dir, unit, sock, to;
  Options options("pelmor update", err);
  base::FlagSet& set = options.set();
  set.BoolVar(&vm, "vm", false, "update the VM pelmor runs apps in, instead of pelmor itself");
  // The flag wins over UPDATE_BASE, which wins over the built-in state; a variable that is set but
  // empty counts as unset. -run follows the same order.
  set.StringVar(&base_dir, "base", envOr("UPDATE_BASE", state().update_base),
                "pelmor: where the committed agent lives");
  set.StringVar(&run_dir, "run", envOr("UPDATE_RUN_DIR", state().update_run_dir),
                "pelmor: the dir the update messages pass through");
  set.StringVar(&unit, "unit", std::string(selfupdate::kDefaultUpdateTask),
                "pelmor: the update unit to start");
  options.Sock(&sock, "-vm: the agent's admin socket");
  set.StringVar(&to, "to", "stable",
                "the release to converge to: stable, latest, dev, or an exact id");
  // Captures the set and `err` by reference, which holds because the set lives in this call and is
  // parsed here.
  set.SetUsage([&set, &err] {
    err << "Usage: pelmor update [-vm] [options]\n\nOptions:\n";
    set.PrintDefaults();
  });
  if (!options.Parse(words)) return 2;
  if (!options.Args().empty()) {
    // Catches a word such as "vm" typed without its dash, which would otherwise start an update of
    // pelmor itself.
    err << fmt::format(
        "pelmor update: unexpected argument {} (the VM is `-vm`; pelmor itself is the bare "
        "verb)\n",
        base::Quote(options.Args()[0]));
    // Printed by hand, because the parse succeeded and so the set has shown no usage.
    err << "Usage: pelmor update [-vm] [options]\n\nOptions:\n";
    set.PrintDefaults();
    return 2;
  }
  if (vm) {
    // Printed before the submit, so that the user knows what a wait of minutes is for.
    out << fmt::format(
        "resolving vm/{} and upgrading if due (stage, then activate + health-gate; this can take "
        "minutes)\n",
        to);
    base::Result<api::DirectiveOutcome> outcome = submit(ctx, sock, "update-vm", to);
    if (!outcome) {
      err << fmt::format("pelmor: {}\n", outcome.error());
      return 1;
    }
    if (outcome->state == api::kStateDone) {
      out << outcome->detail << "\n";
      return 0;
    }
    // A rollback still exits 1, since the update did not take effect, but it gets its own wording
    // to say that the machine kept its earlier state.
    if (outcome->state == api::kStateRolledBack) {
      err << fmt::format("not applied; the machine is unchanged and serving: {}\n",
                         outcome->detail);
    } else {
      err << fmt::format("pelmor update -vm: {}\n", outcome->detail);
    }
    return 1;
  }
  // From here on the agent is not asked: base_dir and run_dir, which the -vm path leaves unused,
  // say where the update happens.
  const selfupdate::Layout layout = selfupdate::New(base_dir, run_dir);
  std::unique_ptr<selfupdate::TaskScheduler> tasks = state().tasks(layout);
  auto [line, status] = layout.Trigger(ctx, *tasks, unit, to, true);
  if (status) {
    out << line << "\n";
    return 0;
  }
  // A failed trigger may still return a line; that is preferred, and the status message fills in
  // when the line is empty.
  err << fmt::format("pelmor update: {}\n", line.empty() ? status.error().message() : line);
  return 1;
}

int runVersion(const base::Context&, const Words& words, std::ostream& out, std::ostream& err) {
  if (!noWords("version", words, err)) return 2;
  // Sends no directive; the text is built from the guest release record named in the state.
  out << versionLines(state().guest_release_record);
  return 0;
}

}  // namespace pelmor::cli
