/*
 * Takes the first word as a verb and runs the matching function with the words after it, passing
 * that function's exit code back. Help words are looked at first, then `debug`, and then the table
 * from commands(). A row may have no function to run: help still describes it, but as a command it
 * is answered as unknown, with the listing on the error stream and code 2. Verbs that need a node
 * are stopped before they run when the data folder is not there.
 */
#include "agent/cli/main.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "agent/cli/commands.h"
#include "agent/cli/state.h"
#include "agent/cli/submit.h"
#include "agent/cli/verbs.h"
#include "base/quote.h"
#include "base/strings.h"

namespace pelmor::cli {
namespace {

// Returns a pointer into the table that commands() gives, so that table has to outlive the call;
// null means that no row has the name.
const command* find(std::string_view name) {
  for (const command& row : commands()) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// The name and its argument synopsis as the listing and help show them.
std::string title(std::string_view name, std::string_view args) {
  // A verb without arguments would end in a blank ("version "), which the trim removes.
  return std::string(base::TrimSpace(fmt::format("{} {}", name, args)));
}

void listRow(std::ostream& out, std::string_view name, std::string_view synopsis) {
  // Names are padded to 28 columns but not cut; a longer one pushes its synopsis to the right
  // after a single blank.
  out << fmt::format("  {:<28} {}\n", name, synopsis);
}

// Needs at least one word, since it steps past the first; Main returns early on an empty list.
Words rest(const Words& words) { return Words(words.begin() + 1, words.end()); }

bool asksHelp(const Words& words) {
  for (const std::string& w : words) {
    if (w == "-h" || w == "-help" || w == "--help") return true;
  }
  return false;
}

// Said once for every verb that works on a node when the data folder it reads is not there, rather
// than answering from files that were never written.
bool noNodeHere(std::string_view verb, const Words& words, std::ostream& err) {
  const std::string& folder = state().data_folder;
  // An empty data_folder turns the check off. A request for help passes as well, so options can be
  // explained on a machine without a node.
  if (folder.empty() || asksHelp(words)) return false;
  struct stat st {};
  // A stat that fails for whatever reason counts as no folder, and so does a path that is not a
  // directory.
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  err << fmt::format("pelmor {}: no pelmor node at {} (PELMOR_DATA_DIR names its data folder)\n",
                     verb, folder);
  return true;
}

}  // namespace

void usage(std::ostream& out) {
  out << "pelmor — administer the machine this command runs on.\n\nUsage: pelmor <command> "
         "[options]\n";
  for (std::string_view group : {kEveryday, kRepair}) {
    out << fmt::format("\n{}\n", group);
    for (const command& row : commands()) {
      // A row in neither group is left out of the listing, yet find still reaches it, so it can be
      // run and explained.
      if (row.group == group) listRow(out, title(row.name, row.args), row.synopsis);
    }
  }
  out << "\n";
  listRow(out, "help [command]", "this message, or one command's options");
  out << fmt::format(
      "\n"
      "alerts reads this machine's alert record, logs its logs, version its records, and update\n"
      "starts the update task: these four work with the agent down, and so do start, stop and\n"
      "the machine's own half of doctor. The rest talk to the running pelmor-agent over its\n"
      "admin socket,\n"
      "  {}\n"
      "or the one -sock or ADMIN_SOCK names. All of them need administrator rights.\n"
      "\n"
      "This machine notifies nobody on its own unless it was configured to, so `pelmor alerts`\n"
      "is how you ask what is wrong: when something looks off, or on a schedule.\n",
      sockDefault());
}

int runHelp(const base::Context& ctx, const Words& words, std::ostream& out, std::ostream& err) {
  if (words.empty()) {
    usage(out);
    return 0;
  }
  const command* row = find(words[0]);
  if (row == nullptr) {
    err << fmt::format("pelmor help: unknown command {}\n\n", base::Quote(words[0]));
    usage(err);
    return 2;
  }
  out << fmt::format("pelmor {}\n\n{}\n", title(row->name, row->args), row->synopsis);
  if (!row->detail.empty()) out << fmt::format("\n{}\n", row->detail);
  if (row->run == nullptr) return 0;
  // The option text comes from the verb itself: it is run with the row's probe words and with
  // `out` for both streams, so what it would print as an error lands in the help. Its exit code is
  // dropped, because the help itself succeeded.
  out << "\nOptions:\n";
  (void)row->run(ctx, row->probe, out, out);
  return 0;
}

int Main(const base::Context& ctx, const Words& words, std::ostream& out, std::ostream& err) {
  if (words.empty()) {
    usage(out);
    return 0;
  }
  const std::string& first = words[0];
  if (first == "-h" || first == "help" || first == "--help")
    return runHelp(ctx, rest(words), out, err);
  // `debug` is handled before the lookup and so has to make the node check itself.
  if (first == "debug") {
    if (noNodeHere(first, rest(words), err)) return 1;
    return runDebug(ctx, rest(words), out, err);
  }
  const command* row = find(first);
  if (row != nullptr && row->run != nullptr) {
    if (row->needs_node && noNodeHere(first, rest(words), err)) return 1;
    return row->run(ctx, rest(words), out, err);
  }
  err << fmt::format("pelmor: unknown command {}\n\n", base::Quote(first));
  usage(err);
  return 2;
}

}  // namespace pelmor::cli
