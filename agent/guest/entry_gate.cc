/*
 * Compares two lists of entries and turns the differences into an outcome with its evidence.
 * Policy::Assess indexes the earlier list by id, sorts the later entries into migration failures,
 * regressions and unsettled ones, and then picks the outcome by severity; the free Assess does the
 * same with the default limit. Findings are sorted before they leave, so the text built by Reason
 * follows domain and id, not the order of the input.
 */
#include "agent/guest/entry_gate.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace pelmor::guest::entrygate {
namespace {

constexpr std::string_view kMigrationFailed = "config-entry migration failed";
constexpr std::string_view kTerminallyFailed = "was loaded, now terminally failed";
constexpr std::string_view kNotSettled = "was loaded, did not settle back";

bool unsettled(std::string_view state) {
  return state == "setup_retry" || state == "setup_in_progress" || state == "not_loaded";
}

// Takes the findings by value, so they can be sorted in place and then moved into the result.
Result decided(std::string_view outcome, std::vector<Finding> details) {
  sortFindings(details);
  return {std::string(outcome), std::move(details)};
}

}  // namespace

Finding finding(const Entry& entry, std::string_view was, std::string_view reason) {
  return {entry.id, entry.domain, std::string(was), entry.state, std::string(reason)};
}

std::vector<Finding> concat(std::vector<Finding> first, const std::vector<Finding>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

void sortFindings(std::vector<Finding>& findings) {
  // Stable, so findings with the same domain and id keep the order in which they were found.
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    return std::tie(a.domain, a.id) < std::tie(b.domain, b.id);
  });
}

Result Policy::Assess(const std::vector<Entry>& baseline, const std::vector<Entry>& current) const {
  std::map<std::string, State, std::less<>> before;
  for (const Entry& e : baseline) before[e.id] = e.state;  // a later duplicate wins

  std::vector<Finding> migrations, regressions, not_settled;
  for (const Entry& e : current) {
    auto it = before.find(e.id);
    // Empty for an entry that is new since the baseline, so it fails the "loaded" test below and
    // only a migration error can report it. The view points into `before`, which must stay
    // unchanged during the loop.
    const std::string_view was = it == before.end() ? std::string_view() : it->second;
    // Tested before the earlier state is looked at, because a failed migration counts even for an
    // entry that was not loaded before.
    if (e.state == "migration_error") {
      migrations.push_back(finding(e, was, kMigrationFailed));
    } else if (was != "loaded") {
      continue;
    } else if (e.state == "setup_error") {
      regressions.push_back(finding(e, was, kTerminallyFailed));
    } else if (unsettled(e.state)) {
      not_settled.push_back(finding(e, was, kNotSettled));
    }
  }

  // One migration failure is enough. With a limit of 2, one regression falls through to "hold" and
  // two roll back; a limit of 0 is met even by an empty list. Unsettled entries are left out of
  // these details.
  if (!migrations.empty() || std::ssize(regressions) >= regression_limit) {
    return decided("rollback", concat(std::move(migrations), regressions));
  }
  if (!regressions.empty()) return decided("hold", concat(std::move(regressions), not_settled));
  if (!not_settled.empty()) return decided("hold", std::move(not_settled));
  return {"pass", {}};
}

Result Assess(const std::vector<Entry>& baseline, const std::vector<Entry>& current) {
  return kDefaultPolicy.Assess(baseline, current);
}

std::string Result::Reason() const {
  std::string out = outcome;
  if (details.empty()) return out;
  out += ":";
  for (const Finding& f : details) {
    out += " " + f.domain + "(" + f.was + "\u2192" + f.now + ": " + f.reason + ")";
  }
  return out;
}

}  // namespace pelmor::guest::entrygate
