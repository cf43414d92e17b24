// The verb `app`: install, update, uninstall, history and undo, each one directive.
#include <fmt/format.h>

#include <optional>

#include "agent/cli/local_time.h"
#include "agent/cli/options.h"
#include "agent/cli/outcome_print.h"
#include "agent/cli/submit.h"
#include "agent/cli/verbs.h"
#include "base/json.h"
#include "base/strings.h"
#include "shared/api/local_status.h"
#include "shared/api/submit.h"
#include "shared/manifest/snapshot.h"

namespace pelmor::cli {
namespace {

// The version the catalog offers for `app`, or "" (also when the agent cannot say).
std::string offeredVersion(const base::Context& ctx, const std::string& sock,
                           const std::string& app) {
  // A "status" directive answers with a LocalStatus as JSON in the outcome's detail, and its
  // `updates` list the apps that have a newer version on offer.
  base::Result<api::DirectiveOutcome> outcome =
      api::Submit(ctx, sock, api::Directive{.id = "", .kind = "status", .payload = ""});
  // A failure here is swallowed on purpose: the caller uses the version for its wording alone and
  // submits the install in any case.
  if (!outcome || outcome->state != api::kStateDone) return "";
  base::Result<api::LocalStatus> status = base::DecodeJson<api::LocalStatus>(outcome->detail);
  if (!status) return "";
  for (const api::AppUpdate& update : status->updates) {
    if (update.name == app) return update.version;
  }
  return "";
}

// Installing and updating are the same "app-install" directive; the offered version decides only
// which words are printed. Returns 0 when the outcome is done and 1 for a rollback or another
// failed state.
int installOne(const base::Context& ctx, const std::string& sock, const std::string& name,
               std::ostream& out, std::ostream& err) {
  // Asked before the directive is submitted, since the answer has to describe the app as it stands
  // before the install.
  const std::string version = offeredVersion(ctx, sock, name);
  const bool update = !version.empty();
  // With 2.1 on offer for mealie the line reads "updating mealie to 2.1"; with nothing on offer
  // the suffix is empty and it reads "installing mealie".
  const std::string suffix = update ? " to " + version : "";
  out << fmt::format("{} {}{} (this takes a few minutes; the machine stays up)\n",
                     update ? "updating" : "installing", name, suffix);
  base::Result<api::DirectiveOutcome> outcome = submit(ctx, sock, "app-install", name);
  if (!outcome) {
    return reportError(outcome.error(), err);
  }
  if (outcome->state == api::kStateDone) {
    if (update) {
      out << fmt::format("{} updated{} and healthy; `pelmor app history {}` can undo it\n", name,
                         suffix, name);
    } else {
      out << fmt::format("{} installed and healthy\n", name);
      if (!outcome->detail.empty()) out << fmt::format("  {}\n", outcome->detail);
    }
    return 0;
  }
  // A rollback is told apart from other failures because here the household can be told that the
  // machine is unchanged.
  if (outcome->state == api::kStateRolledBack) {
    err << fmt::format("{} did not come up; the machine was reverted and is unchanged: {}\n", name,
                       outcome->detail);
    return 1;
  }
  err << fmt::format("{} install failed: {}\n", name, outcome->detail);
  return 1;
}

// Sends all names as one directive, joined by spaces in the order typed, so there is one outcome
// for the whole set. Offered versions are not looked up, so the wording is "installing" even for
// an app that is already there.
int installSeveral(const base::Context& ctx, const std::string& sock,
                   const std::vector<std::string>& names, std::ostream& out, std::ostream& err) {
  out << fmt::format(
      "installing {}, in that order (this takes a few minutes; the machine stays "
      "up)\n",
      base::Join(names, ", "));
  base::Result<api::DirectiveOutcome> outcome =
      submit(ctx, sock, "app-install", base::Join(names, " "));
  if (!outcome) {
    return reportError(outcome.error(), err);
  }
  // Any state but done ends here, a rollback included; the detail has to explain which it was.
  if (outcome->state != api::kStateDone) {
    err << fmt::format("install failed: {}\n", outcome->detail);
    return 1;
  }
  out << fmt::format("{} installed and healthy\n", base::Join(names, ", "));
  // Splitting an empty detail, or one that ends in a newline, can give empty pieces, which would
  // print as blank indented lines.
  for (const std::string& line : base::Split(outcome->detail, "\n")) {
    if (!line.empty()) out << fmt::format("  {}\n", line);
  }
  return 0;
}

int runAppInstall(const base::Context& ctx, const Words& words, std::ostream& out,
                  std::ostream& err) {
  std::string sock;
  Options options("pelmor app install", err);
  options.Sock(&sock);
  if (!options.Parse(words)) return 2;
  const Words& names = options.Args();
  if (names.empty()) {
    err << "pelmor app install: want one or more app names\n";
    return 2;
  }
  // A single name takes its own path, which can word an update and a rollback; several names go
  // out together.
  if (names.size() > 1) return installSeveral(ctx, sock, names, out, err);
  return installOne(ctx, sock, names[0], out, err);
}

int runAppUninstall(const base::Context& ctx, const Words& words, std::ostream& out,
                    std::ostream& err) {
  std::string sock;
  bool now = false;
  Options options("pelmor app uninstall", err);
  options.Sock(&sock);
  options.set().BoolVar(
      &now, "now", false,
      "keep nothing: delete the app's data now (or, if it is uninstalled already, the data kept)");
  if (!options.Parse(words)) return 2;
  if (options.Args().size() != 1) {
    err << "pelmor app uninstall: want one app name\n";
    return 2;
  }
  const std::string& name = options.Args()[0];
  // The payload is "mealie", or "mealie now" with -now: the flag travels as a second word after
  // the name.
  return reportOutcome(submit(ctx, sock, "app-uninstall", now ? name + " now" : name), "",
                       name + " was not uninstalled: ", out, err);
}

// Gives the remark printed beside a history row. "quiesced" needs none; any value other than the
// two known ones, an empty one included, is called unverified.
std::string_view consistencyNote(std::string_view consistency) {
  if (consistency == "crash") return "taken while the app was running";
  if (consistency == "quiesced") return "";
  return "taken by an older pelmor; unverified";
}

// Asks for the app's snapshots with "app-members", decodes the JSON list in the detail and lets
// manifest::History turn it into rows. An app without rows is not an error and returns 0.
int printHistory(const base::Context& ctx, const std::string& sock, const std::string& app,
                 std::ostream& out, std::ostream& err) {
  base::Result<api::DirectiveOutcome> outcome = submit(ctx, sock, "app-members", app);
  if (!outcome) {
    return reportError(outcome.error(), err);
  }
  if (outcome->state != api::kStateDone) {
    err << fmt::format("pelmor app history: {}\n", outcome->detail);
    return 1;
  }
  base::Result<std::vector<manifest::SnapshotEntry>> entries =
      base::DecodeJson<std::vector<manifest::SnapshotEntry>>(outcome->detail);
  if (!entries) {
    err << fmt::format("pelmor app history: the machine's answer did not parse: {}\n",
                       entries.error());
    return 1;
  }
  const std::vector<manifest::HistoryRow> rows = manifest::History(*entries, localZone());
  if (rows.empty()) {
    out << fmt::format("{} has no history yet\n", app);
    return 0;
  }
  // Walks the rows backwards, so the last one History returned is printed first.
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
    const std::string_view note = consistencyNote(row->point.meta.consistency);
    out << fmt::format("{}  {}{}\n", localMinute(row->at), row->what,
                       note.empty() ? "" : fmt::format("  ({})", note));
    if (!row->caption.empty()) out << fmt::format("  ! {}\n", row->caption);
    // The member is printed on a line of its own because it is the <point> that `pelmor app undo`
    // takes.
    out << fmt::format("    {}\n", row->point.member);
  }
  // Works on the entries rather than the rows; the member named here can be passed to undo like
  // any other.
  if (std::optional<manifest::SnapshotEntry> bad = manifest::Unhealthy(*entries)) {
    out << fmt::format("\n{} is not working; its last healthy state is {}\n", app, bad->member);
  }
  // Whether the hint starts with sudo is settled when the program is built: Windows has no such
  // prefix.
  out << fmt::format("\nundo a row, and everything after it, with: {}pelmor app undo <point>\n",
#ifdef _WIN32
                     ""
#else
                     "sudo "
#endif
  );
  return 0;
}

int runAppUndo(const base::Context& ctx, const std::string& sock, const std::string& point,
               std::ostream& out, std::ostream& err) {
  // Parsing serves only to show the time. A point that does not parse is still submitted, and the
  // outcome tells what became of it.
  if (std::optional<manifest::SnapshotName> name = manifest::ParseSnapshotMember(point)) {
    out << fmt::format("undoing back to {}\n", localSecond(name->at));
  }
  out << "  what it has now is kept in its history, so you can go back to it\n"
         "  the app stops for it and starts again afterwards\n";
  return reportOutcome(submit(ctx, sock, "app-restore", point), "", "pelmor app undo: ", out, err);
}

// history and undo, with the sub-verb as the first word.
int runAppHistory(const base::Context& ctx, const Words& words, std::ostream& out,
                  std::ostream& err) {
  // runApp calls this only when the first word is history or undo, so words[0] exists.
  const std::string& sub = words[0];
  std::string sock;
  Options options("pelmor app " + sub, err);
  options.Sock(&sock);
  // The sub-verb is dropped before parsing, so that options may follow it and the one argument
  // left is the app name or the point.
  if (!options.Parse(Words(words.begin() + 1, words.end()))) return 2;
  if (options.Args().size() != 1) {
    err << fmt::format("pelmor app {}: want exactly one {}\n", sub,
                       sub == "history" ? "app name" : "point");
    return 2;
  }
  if (sub == "undo") return runAppUndo(ctx, sock, options.Args()[0], out, err);
  return printHistory(ctx, sock, options.Args()[0], out, err);
}

}  // namespace

// Picks the handler by the first word. history and undo get all the words, because their shared
// handler reads the sub-verb itself; install and uninstall get the rest. No word or an unknown one
// prints the usage and returns 2.
int runApp(const base::Context& ctx, const Words& words, std::ostream& out, std::ostream& err) {
  const std::string first = words.empty() ? "" : words[0];
  if (first == "history" || first == "undo") return runAppHistory(ctx, words, out, err);
  // begin() + 1 is not valid on an empty list, so that case gets an empty rest and falls through
  // to the usage text.
  const Words rest = words.empty() ? Words() : Words(words.begin() + 1, words.end());
  if (first == "uninstall") return runAppUninstall(ctx, rest, out, err);
  if (first == "install") return runAppInstall(ctx, rest, out, err);
  err << "pelmor app: want `install <name>`, `uninstall <name>`, `history <name>` or "
         "`undo <point>`\n";
  return 2;
}

}  // namespace pelmor::cli
