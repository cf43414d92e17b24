/*
 * Simulates transient units with a table from unit name to a queue of process counts. A start adds
 * or resets an entry, a query reads the front of its queue, and a kill removes the entry unless
 * the unit is marked to survive. One mutex guards the table, the scripted settings and the
 * records, so test and code under test may use different threads.
 */
#include "testing/platform/fake_unit_runner.h"

#include "agent/platform/transient.h"

namespace pelmor::testing {

void FakeUnitRunner::SetProcesses(const std::string& unit, uint32_t count) {
  std::lock_guard lock(mutex_);
  units_[unit].counts = {count};
}

void FakeUnitRunner::Remove(const std::string& unit) {
  std::lock_guard lock(mutex_);
  units_.erase(unit);
}

void FakeUnitRunner::ScriptProcesses(const std::string& unit,
                                     std::vector<base::Result<uint32_t>> counts) {
  std::lock_guard lock(mutex_);
  // Pass at least one count: ActiveProcesses reads the front of the queue without checking for an
  // empty one.
  units_[unit].counts.assign(counts.begin(), counts.end());
}

void FakeUnitRunner::SurviveKill(const std::string& unit, bool survive) {
  std::lock_guard lock(mutex_);
  units_[unit].survive_kill = survive;
  // Marking an unknown unit creates it, so it gets a count of 0 to keep the queue from being
  // empty.
  if (units_[unit].counts.empty()) units_[unit].counts = {0u};
}

void FakeUnitRunner::FailNextStart(base::Error error) {
  std::lock_guard lock(mutex_);
  start_error_ = std::move(error);
}

void FakeUnitRunner::SetStartedProcesses(uint32_t count) {
  std::lock_guard lock(mutex_);
  started_processes_ = count;
}

std::vector<std::vector<std::string>> FakeUnitRunner::Starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

std::vector<std::string> FakeUnitRunner::Kills() const {
  std::lock_guard lock(mutex_);
  return kills_;
}

base::Result<std::string> FakeUnitRunner::StartTransient(const base::Context&,
                                                         const std::vector<std::string>& args) {
  // Arguments that don't parse return here and never appear in Starts().
  base::Result<platform::internal::transient> t = platform::internal::parseTransient(args);
  if (!t) return base::Fail(t.error());
  std::lock_guard lock(mutex_);
  starts_.push_back(args);
  if (start_error_) {
    // Copied out before the reset, which makes the failure apply to one start only. The attempt is
    // recorded, but no unit is created.
    base::Error error = *start_error_;
    start_error_.reset();
    return base::Fail(error);
  }
  // Only the counts are reset; a survive mark set before the start stays in force.
  units_[t->unit].counts = {started_processes_};
  return std::string();
}

base::Result<uint32_t> FakeUnitRunner::ActiveProcesses(std::string_view unit) {
  std::lock_guard lock(mutex_);
  auto it = units_.find(unit);
  if (it == units_.end()) return base::Fail(base::Error(platform::kErrNoJob));
  base::Result<uint32_t> count = it->second.counts.front();
  // Counts of 3, 1, 0 answer 3, 1, 0 and then 0 for each later call.
  if (it->second.counts.size() > 1) it->second.counts.pop_front();
  return count;
}

void FakeUnitRunner::UnitKill(std::string_view unit) {
  std::lock_guard lock(mutex_);
  kills_.emplace_back(unit);
  auto it = units_.find(unit);
  // The kill is already recorded, even for an unknown or surviving unit. Once erased, the unit
  // answers ActiveProcesses with kErrNoJob.
  if (it == units_.end() || it->second.survive_kill) return;
  units_.erase(it);
}

}  // namespace pelmor::testing
