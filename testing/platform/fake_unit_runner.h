// A UnitRunner for tests: units are entries in a table whose process counts the test sets or
// scripts, and every start and kill is recorded.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/platform/unit_runner.h"

namespace pelmor::testing {

class FakeUnitRunner : public platform::UnitRunner {
 public:
  // The unit exists with `count` live processes (0: loaded but empty).
  void SetProcesses(const std::string& unit, uint32_t count);
  // The unit no longer exists.
  void Remove(const std::string& unit);
  // The next counts of the unit, one per ActiveProcesses call; the last one then stays.
  void ScriptProcesses(const std::string& unit, std::vector<base::Result<uint32_t>> counts);
  // A kill leaves the unit's processes alive.
  void SurviveKill(const std::string& unit, bool survive = true);
  // The next start fails with this error.
  void FailNextStart(base::Error error);
  // Processes a started unit gets (1 by default).
  void SetStartedProcesses(uint32_t count);

  std::vector<std::vector<std::string>> Starts() const;
  std::vector<std::string> Kills() const;

  base::Result<std::string> StartTransient(const base::Context& ctx,
                                           const std::vector<std::string>& args) override;
  base::Result<uint32_t> ActiveProcesses(std::string_view unit) override;
  void UnitKill(std::string_view unit) override;

 protected:
  base::Duration StopPollInterval() const override { return std::chrono::milliseconds(5); }
  base::Duration StopGrace() const override { return std::chrono::milliseconds(200); }

 private:
  struct Unit {
    std::deque<base::Result<uint32_t>> counts;  // never empty while the unit exists
    bool survive_kill = false;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Unit, std::less<>> units_;
  std::vector<std::vector<std::string>> starts_;
  std::vector<std::string> kills_;
  std::optional<base::Error> start_error_;
  uint32_t started_processes_ = 1;
};

}  // namespace pelmor::testing
