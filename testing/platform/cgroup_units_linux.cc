/*
 * Gives a test its own cgroup folder through a runner and clears it away afterwards. Both ways to
 * open end in the named one, which checks for root first.
 */
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "testing/platform/cgroup_units.h"

namespace pelmor::testing {

base::Result<std::unique_ptr<CgroupUnits>> CgroupUnits::Open() {
  static std::atomic<int> counter{0};
  // Pid and counter together keep folders apart across test processes and within one.
  return Open(fmt::format("pelmor-test-{}-{}", ::getpid(), counter.fetch_add(1)));
}

base::Result<std::unique_ptr<CgroupUnits>> CgroupUnits::Open(std::string_view subtree) {
  if (::geteuid() != 0) return base::Fail(base::Error("cgroup units need root"));
  auto opened = platform::CgroupUnitRunner::Open(subtree);
  if (!opened) return base::Fail(base::Wrapf(opened.error(), "cannot make a unit folder"));
  return std::unique_ptr<CgroupUnits>(new CgroupUnits(std::move(*opened)));
}

CgroupUnits::~CgroupUnits() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(runner_->root(), ec)) {
    // Units are the subdirectories; the kernel's control files beside them are skipped. Stopping
    // comes first because rmdir refuses a cgroup that still has children.
    if (entry.is_directory()) (void)runner_->UnitStop(entry.path().filename().string());
  }
  ::rmdir(runner_->root().c_str());
}

}  // namespace pelmor::testing
