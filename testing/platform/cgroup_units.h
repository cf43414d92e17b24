// Real units for tests: a CgroupUnitRunner over a fresh folder of this machine's cgroup v2
// hierarchy, whose units are stopped and whose folder is removed when the object goes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/platform/cgroup_unit_runner.h"
#include "base/error.h"

namespace pelmor::testing {

class CgroupUnits {
 public:
  // Fails, with the reason to skip a test, without root or a cgroup v2 hierarchy.
  static base::Result<std::unique_ptr<CgroupUnits>> Open();
  // The same over the named folder (the tree a program under test uses itself).
  static base::Result<std::unique_ptr<CgroupUnits>> Open(std::string_view subtree);
  ~CgroupUnits();
  CgroupUnits(const CgroupUnits&) = delete;
  CgroupUnits& operator=(const CgroupUnits&) = delete;

  platform::CgroupUnitRunner& runner() { return *runner_; }

 private:
  explicit CgroupUnits(std::unique_ptr<platform::CgroupUnitRunner> runner)
      : runner_(std::move(runner)) {}
  std::unique_ptr<platform::CgroupUnitRunner> runner_;
};

}  // namespace pelmor::testing
