// Units on Windows: one named job object per unit, Global\pelmor-unit-<unit>, holding the unit's
// processes. The unit's process inherits a handle to its job (and to its log), so the job, and
// with it the unit's name, lives as long as the process, after the agent that started it has
// gone; a later agent finds it by name. The agent keeps nothing about a unit: every answer is
// read from its job.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/platform/unit_runner.h"

namespace pelmor::platform {

class JobUnitRunner final : public UnitRunner {
 public:
  // The command runs suspended until it is in the unit's job, with only its log and the job
  // inherited, its output (standard output and error) appended to the unit's log and its
  // standard input none. A Restart= property is not followed here: a unit's process that exits
  // stays ended.
  base::Result<std::string> StartTransient(const base::Context& ctx,
                                           const std::vector<std::string>& args) override;
  base::Result<uint32_t> ActiveProcesses(std::string_view unit) override;
  // TerminateJobObject with exit code 1.
  void UnitKill(std::string_view unit) override;
};

namespace internal {

// The unit's job object: "Global\pelmor-unit-" + the unit name.
std::string jobName(std::string_view unit);

}  // namespace internal
}  // namespace pelmor::platform
