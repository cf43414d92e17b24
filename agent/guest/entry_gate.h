// The entry gate policy: Home Assistant's configuration entries before and after an app update
// decide whether the update passes, is held for review, or is rolled back. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::guest::entrygate {

// An entry's state as Home Assistant names it ("loaded", "setup_retry", ...).
using State = std::string;

struct Entry {
  std::string id;
  std::string domain;
  State state;
};

struct Finding {
  std::string id;
  std::string domain;
  State was;  // empty when the entry was not in the baseline
  State now;
  std::string reason;
  friend bool operator==(const Finding&, const Finding&) = default;
};

struct Result {
  std::string outcome;           // "pass", "hold" or "rollback"
  std::vector<Finding> details;  // sorted by domain, then id; empty for "pass"

  // "hold: mqtt(loaded→setup_retry: was loaded, did not settle back)", or the outcome alone.
  std::string Reason() const;
};

struct Policy {
  int64_t regression_limit = 0;  // this many regressions roll the update back

  Result Assess(const std::vector<Entry>& baseline, const std::vector<Entry>& current) const;
};

inline constexpr Policy kDefaultPolicy{2};

// kDefaultPolicy's assessment.
Result Assess(const std::vector<Entry>& baseline, const std::vector<Entry>& current);

Finding finding(const Entry& entry, std::string_view was, std::string_view reason);
std::vector<Finding> concat(std::vector<Finding> first, const std::vector<Finding>& second);
void sortFindings(std::vector<Finding>& findings);

}  // namespace pelmor::guest::entrygate
