// Units on Linux: one cgroup v2 folder per unit under a root folder, holding the unit's
// processes. The unit's processes are detached from the agent (their own session, reparented
// away from it), so they outlive it, and a later agent finds them by the folder's name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/platform/unit_runner.h"

namespace pelmor::platform {

class CgroupUnitRunner final : public UnitRunner {
 public:
  // Units live in folders under `root`, which must lie in a cgroup v2 hierarchy.
  explicit CgroupUnitRunner(std::string root);

  // The runner for units under the folder `subtree` of this machine's cgroup v2 hierarchy,
  // wherever that is mounted; the folder is made when missing.
  static base::Result<std::unique_ptr<CgroupUnitRunner>> Open(std::string_view subtree = "pelmor");
  // Where the cgroup v2 hierarchy is mounted.
  static base::Result<std::string> FindMount();

  const std::string& root() const { return root_; }

  base::Result<std::string> StartTransient(const base::Context& ctx,
                                           const std::vector<std::string>& args) override;
  base::Result<uint32_t> ActiveProcesses(std::string_view unit) override;
  void UnitKill(std::string_view unit) override;

  // The process ids of the unit; kErrNoJob when it does not exist.
  base::Result<std::vector<int>> Processes(std::string_view unit);
  // Sends `sig` to every process of the unit; kErrNoJob when it does not exist.
  base::Status Signal(std::string_view unit, int sig);

 private:
  base::Result<std::string> folder(std::string_view unit) const;
  std::string root_;
};

}  // namespace pelmor::platform
