// The verb `logs`: the machine's log surfaces, read without the agent.
#include "agent/cli/logs.h"

#include <fmt/format.h>

#include "agent/cli/options.h"
#include "agent/cli/verbs.h"
#include "base/strings.h"

namespace pelmor::cli {

// Prints the last `count` lines of each surface and returns 1 only when none could be read. One
// readable surface is enough for 0, even if others failed or it had no lines.
int render(std::ostream& out, std::ostream& err, const std::vector<surface>& surfaces,
           int64_t count, std::string_view empty) {
  std::vector<std::string> failed;
  size_t written = 0, read = 0;
  for (const surface& s : surfaces) {
    out << fmt::format("── {} ({})\n", s.name, s.where);
    if (s.err) {
      out << fmt::format("   unavailable: {}\n", *s.err);
      failed.push_back(s.name);
      continue;
    }
    // Counted even when the surface has no lines, so an empty log is told apart from an unreadable
    // one.
    ++read;
    const size_t total = s.lines.size();
    // With 250 lines and a count of 100, printing starts at index 150. A count of 0 or less shows
    // all lines.
    const size_t shown = count > 0 && static_cast<size_t>(count) < total ? count : total;
    for (size_t i = total - shown; i < total; ++i) {
      out << fmt::format("{:<5} | {}\n", s.name, s.lines[i]);
    }
    written += shown;
  }
  if (read == 0) {
    err << fmt::format("pelmor: no log surface on this machine could be read ({})\n", kAdminWords);
    return 1;
  }
  if (written > 0) return 0;
  // Nothing was printed, so the closing sentence must say whether a surface that failed might have
  // held something.
  if (!failed.empty()) {
    out << fmt::format(
        "\n{} — but the {} surface could not be read, so this is not the whole machine.\n", empty,
        base::Join(failed, " and "));
  } else {
    out << fmt::format("\n{}.\n", empty);
  }
  return 0;
}

int runLogs(const base::Context& ctx, const Words& words, std::ostream& out, std::ostream& err) {
  int64_t count = 100;
  std::string since, grep, console;
  bool follow_on = false, host = false, guest = false;
  Options options("pelmor logs", err);
  base::FlagSet& set = options.set();
  set.IntVar(&count, "n", 100, "show the last this many lines per surface (0 = all)");
  set.StringVar(&since, "since", "",
                "only lines after this (any journalctl --since spec); host surface only");
  set.StringVar(&grep, "grep", "", "show only lines containing this substring");
  set.StringVar(&console, "console", "",
                "read the VM's console from this file instead of the machine's configured one");
  set.BoolVar(&follow_on, "follow", false, "keep streaming new lines until interrupted");
  set.BoolVar(&host, "host", false, "only the host agent's log");
  set.BoolVar(&guest, "guest", false, "only the VM's serial console");
  if (!options.Parse(words)) return 2;
  if (!options.Args().empty()) {
    err << "pelmor logs: takes no arguments\n";
    return 2;
  }
  // Giving both flags means the same as giving neither: every surface.
  const Choice choice = host && !guest   ? Choice::kHost
                        : guest && !host ? Choice::kGuest
                                         : Choice::kBoth;
  // Following starts from now, so `-n` and `-since` have no effect here.
  if (follow_on) return follow(ctx, choice, grep, console, out, err);
  // The lines are views into texts the surfaces own; the collected vector lives until `render`
  // returns.
  return render(out, err, collect(choice, since, grep, console), count, "nothing logged yet");
}

}  // namespace pelmor::cli
