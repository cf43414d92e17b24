#include "agent/host/service/unit_tree.h"
#include "base/windows_pending.h"

namespace pelmor::host {
namespace {

// The scheduled task the install creates is not started from here yet.
class pendingTasks final : public selfupdate::TaskScheduler {
 public:
  Started Run(const base::Context&, std::string_view name) override {
    return {"", base::Fail(base::NotBuiltForWindows(fmt::format("start the task {}", name)))};
  }
};

}  // namespace

base::Result<std::unique_ptr<platform::UnitRunner>> OpenUnits(const DataFolder& folder) {
  return base::Fail(base::NotBuiltForWindows("the job objects of " + unitTree(folder)));
}

std::unique_ptr<selfupdate::TaskScheduler> UpdateTasks(platform::UnitRunner&,
                                                       const selfupdate::Layout&) {
  return std::make_unique<pendingTasks>();
}

}  // namespace pelmor::host
