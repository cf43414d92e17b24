/*
 * Builds property queries and a waiting stop on top of ActiveProcesses and UnitKill, which each
 * platform's runner supplies. No state is kept here: answers come from a fresh count.
 */
#include "agent/platform/unit_runner.h"

#include <thread>

#include "base/duration.h"

namespace pelmor::platform {

base::Result<std::string> UnitRunner::UnitShow(std::string_view unit, std::string_view property) {
  base::Result<uint32_t> count = ActiveProcesses(unit);
  bool exists = true;
  if (!count) {
    // Only kErrNoJob means that the unit is absent; another failure tells nothing about it and
    // goes to the caller.
    if (!count.error().Is(kErrNoJob)) return base::Fail(count.error());
    exists = false;
  }
  if (property == "LoadState") return std::string(exists ? "loaded" : "not-found");
  if (property == "ActiveState") {
    return std::string(exists && *count > 0 ? "active" : "inactive");
  }
  return std::string();
}

base::Result<std::string> UnitRunner::UnitStop(std::string_view unit) {
  UnitKill(unit);
  auto deadline = std::chrono::steady_clock::now() + StopGrace();
  while (true) {
    base::Result<uint32_t> count = ActiveProcesses(unit);
    // A unit gone and a unit empty both end the wait; any other error is retried until the
    // deadline.
    if (!count && count.error().Is(kErrNoJob)) return std::string();
    if (count && *count == 0) return std::string();
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(base::Errorf("unit {} still has {} processes {} after the kill ({})", unit,
                                     count ? *count : 0, base::FormatDuration(StopGrace()),
                                     count ? std::string("<nil>") : count.error().message()));
    }
    std::this_thread::sleep_for(StopPollInterval());
  }
}

}  // namespace pelmor::platform
