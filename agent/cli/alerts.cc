// The verb `alerts`: this machine's alert record, read without the agent.
#include <fmt/format.h>

#include <map>

#include "agent/cli/local_time.h"
#include "agent/cli/options.h"
#include "agent/cli/state.h"
#include "agent/cli/verbs.h"
#include "agent/host/alerts/alert_store.h"
#include "shared/notify/alert.h"

namespace pelmor::cli {
namespace {

// A resolved record may carry no severity, so its kind fills that column. The widths pad short
// values but never cut long ones.
std::string alertLine(const notify::Record& r) {
  const std::string severity = r.kind == "resolved" ? "resolved" : r.severity;
  return fmt::format("{}  {:<8} {:<24} {} — {}", localMinute(r.at.time), severity, r.key, r.title,
                     r.body);
}

}  // namespace

namespace {
// A store that does not exist is the normal state of a quiet machine and returns 0; any other read
// failure returns 1.
int renderAlerts(std::ostream& out, std::ostream& err,
                 const base::Result<std::vector<notify::Record>>& records, int64_t count) {
  if (!records) {
    if (records.error().IsNotExist()) {
      out << "no alerts on this machine: nothing has happened yet.\n";
      return 0;
    }
    err << fmt::format("pelmor: the alert store could not be read ({}): {}\n", kAdminWords,
                       records.error());
    return 1;
  }
  // Later records overwrite earlier ones, so each key ends up with the index of its last record.
  // The keys are views into `records`, which outlives the map.
  std::map<std::string_view, size_t> last;
  for (size_t i = 0; i < records->size(); ++i) last[(*records)[i].key] = i;
  std::vector<const notify::Record*> open;
  for (size_t i = 0; i < records->size(); ++i) {
    const notify::Record& r = (*records)[i];
    // For disk-low opened at index 0 and resolved at index 2, last is 2: the first fails the index
    // test, the second the kind test, so neither is listed. This relies on the records being
    // oldest first.
    if (last[r.key] == i && r.kind == "open") open.push_back(&r);
  }
  out << fmt::format("── open now ({})\n", open.size());
  if (open.empty()) out << "   nothing is wrong right now.\n";
  for (const notify::Record* r : open) out << "   " << alertLine(*r) << "\n";
  const size_t total = records->size();
  // With 4 records, a count of 2 starts the loop at index 2; 0, a negative count or one of 4 and
  // more shows all.
  const size_t shown = count > 0 && static_cast<size_t>(count) < total ? count : total;
  out << fmt::format("── history ({} of {})\n", shown, total);
  for (size_t i = total - shown; i < total; ++i) out << "   " << alertLine((*records)[i]) << "\n";
  return 0;
}

}  // namespace

int runAlerts(const base::Context&, const Words& words, std::ostream& out, std::ostream& err) {
  int64_t count = 20;
  Options options("pelmor alerts", err);
  options.set().IntVar(&count, "n", 20,
                       "show at most this many of the most recent alerts in the history (0 = all)");
  if (!options.Parse(words)) return 2;
  if (!options.Args().empty()) {
    err << "pelmor alerts: takes no arguments\n";
    return 2;
  }
  return renderAlerts(out, err, host::ReadAlerts(state().alert_store), count);
}

}  // namespace pelmor::cli
