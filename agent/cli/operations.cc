// The verbs that ask the agent for one operation: backup, config, rescue and handover.
#include <fmt/format.h>

#include "agent/cli/options.h"
#include "agent/cli/outcome_print.h"
#include "agent/cli/submit.h"
#include "agent/cli/verbs.h"
#include "base/json.h"

namespace pelmor::cli {
namespace {

// Parses no options and so uses the default socket; within `backup`, -sock is taken only after
// `restore`.
int runBackupNow(const base::Context& ctx, std::ostream& out, std::ostream& err) {
  // Printed before the submit, so the user knows what is going on while the call waits for its
  // outcome.
  out << "backing up now: the newest history point of every app, into the backup folder\n"
         "  a first backup copies everything and can take a while\n";
  return reportOutcome(submit(ctx, sockDefault(), "backup-now"), "", "pelmor backup: ", out, err);
}

// Checks the words, announces the restore and then submits it. The announcement comes after the
// payload is encoded, so a failure there does not first claim that a restore has begun.
int runBackupRestore(const base::Context& ctx, const Words& words, std::ostream& out,
                     std::ostream& err) {
  std::string sock, at;
  Options options("pelmor backup restore", err);
  options.Sock(&sock);
  // "latest" goes to the agent as it stands; it is not turned into a snapshot id here.
  options.set().StringVar(&at, "at", "latest", "the backup: a snapshot id, or latest");
  if (!options.Parse(words)) return 2;
  if (options.Args().size() != 1) {
    err << "pelmor backup restore: want exactly one app name\n";
    return 2;
  }
  // A reference into the list that `options` holds, so it is valid only as long as `options` is.
  const std::string& app = options.Args()[0];
  base::Result<std::string> payload = base::EncodeJson(api::BackupRestore{app, at});
  if (!payload) return reportError(payload.error(), err);
  out << fmt::format("restoring {} from backup {}\n", app, at)
      << "  it goes back to how it was then; what it has now is kept in its history, so you can "
         "go back to it\n"
         "  the app stops for it and starts again afterwards\n";
  return reportOutcome(submit(ctx, sock, "backup-restore", *payload), "",
                       "pelmor backup restore: ", out, err);
}

}  // namespace

int runBackup(const base::Context& ctx, const Words& words, std::ostream& out, std::ostream& err) {
  // No words at all means back up now. Every first word other than `restore` gets the usage line,
  // even an option, so `backup -sock x` does not start a backup.
  if (words.empty()) return runBackupNow(ctx, out, err);
  if (words[0] == "restore") {
    return runBackupRestore(ctx, Words(words.begin() + 1, words.end()), out, err);
  }
  err << "usage: pelmor backup [restore [-at <backup>] <app>]\n";
  return 2;
}

int runConfig(const base::Context& ctx, const Words& words, std::ostream& out, std::ostream& err) {
  std::string sock;
  Options options("pelmor config", err);
  options.Sock(&sock);
  if (!options.Parse(words)) return 2;
  const Words& args = options.Args();
  // Exactly three words are needed. An empty one still counts, so `config set backup-dir ""` has
  // three and gets through with an empty value, which is how the nightly backup is turned off.
  if (args.size() != 3 || args[0] != "set") {
    err << "usage: pelmor config set vip <address>[/prefix]|dhcp\n"
           "       pelmor config set backup-dir <folder>|\"\"     (\"\" turns the nightly backup "
           "off)\n";
    return 2;
  }
  // The setting's name and value are sent as typed; neither is checked here against the ones that
  // the usage text lists.
  base::Result<std::string> payload = base::EncodeJson(api::ConfigSetting{args[1], args[2]});
  if (!payload) return reportError(payload.error(), err);
  // Only the address change is announced, because it restarts the VM; other settings go straight
  // to the submit.
  if (args[1] == "vip") {
    out << fmt::format("setting {} to {} (the VM restarts to apply it)\n", args[1], args[2]);
  }
  return reportOutcome(submit(ctx, sock, "config-set", *payload), "", "not changed: ", out, err);
}

int runRescue(const base::Context& ctx, const Words& words, std::ostream& out, std::ostream& err) {
  std::string sock;
  bool yes = false;
  Options options("pelmor rescue", err);
  options.Sock(&sock);
  options.set().BoolVar(&yes, "yes", false,
                        "confirm: discard this machine's pelmor system disk and rebuild it");
  if (!options.Parse(words)) return 2;
  // Stray words are refused before the confirmation is looked at, so `rescue yes` without the dash
  // gets this message and not the long warning.
  if (!options.Args().empty()) {
    err << "pelmor rescue: takes no arguments\n";
    return 2;
  }
  // Without -yes nothing is sent: the explanation goes to the error stream and the code is 2, as
  // for wrong usage, so a script cannot take it for a finished rescue.
  if (!yes) {
    err << "pelmor rescue: this discards pelmor's own system disk and rebuilds it\n"
           "\n"
           "  The system disk is rebuilt from the signed image it was installed from.\n"
           "\n"
           "  The machine comes back with the factory code and downloads your apps again,\n"
           "  which needs a working network.\n"
           "\n"
           "  Your data is not touched: the replicated volume, this machine's identity and the\n"
           "  app versions it is pinned to all survive. What is lost is anything written to\n"
           "  pelmor's own system disk since the install.\n"
           "\n"
           "  Read `pelmor logs` first; then run `pelmor rescue -yes` to go ahead.\n";
    return 2;
  }
  out << "rebuilding pelmor from its backing image (the data disk is not touched)\n";
  return reportOutcome(submit(ctx, sock, "rescue"), "rebuilt and re-converged",
                       "rescue failed: ", out, err);
}

// Serves two opposite requests with one directive kind, "handover"; the payload alone tells the
// agent which one is meant.
int runHandover(const base::Context& ctx, const Words& words, std::ostream& out,
                std::ostream& err) {
  std::string sock;
  bool keep_masked = false, unmask = false;
  Options options("pelmor handover", err);
  options.Sock(&sock);
  options.set().BoolVar(&keep_masked, "keep-masked", false,
                        "stay ineligible afterwards (release with -unmask); for a machine about "
                        "to reboot");
  options.set().BoolVar(&unmask, "unmask", false,
                        "release a -keep-masked machine; hands nothing over");
  if (!options.Parse(words)) return 2;
  if (!options.Args().empty()) {
    err << "pelmor handover: takes no arguments\n";
    return 2;
  }
  // Has to come before the payload is chosen, which can express only one of the two options.
  if (keep_masked && unmask) {
    err << "pelmor handover: -keep-masked and -unmask are opposites\n";
    return 2;
  }
  // A plain handover sends an empty payload. The order of the two tests does not matter, as both
  // options together were refused above.
  const std::string payload = unmask ? "unmask" : keep_masked ? "keep-masked" : "";
  out << (unmask ? "releasing this machine to hold the resource again\n"
                 : "handing this machine's work to the other machine (the address moves with "
                   "it; connections drop)\n");
  // The success text follows the same switch as the announcement: "released" for -unmask,
  // otherwise advice to check both machines, since this one does not say which of them took the
  // work.
  return reportOutcome(submit(ctx, sock, "handover", payload),
                       unmask ? "released"
                              : "handed over — check which machine took it (`pelmor doctor` on "
                                "each)",
                       "handover failed: ", out, err);
}

}  // namespace pelmor::cli
