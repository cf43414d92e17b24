// Units: named long-running processes of the host agent that outlive it and are found again by
// name. A unit is described by an argument list in the form of systemd-run's command line. The
// operating system's kind of unit (a cgroup here, a job object on Windows) sits behind this
// interface; the logic above the three primitives is shared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace pelmor::platform {

// No unit of that name exists.
inline constexpr base::Sentinel kErrNoJob{"no such job"};

// How long a stop waits for a killed unit to empty.
inline constexpr base::Duration kUnitStopGrace = std::chrono::seconds(30);

class UnitRunner {
 public:
  virtual ~UnitRunner() = default;

  // Starts the command of a unit argument list as the named unit. Refused while the unit has
  // live processes. The context is not consulted; the output is what the runner printed.
  virtual base::Result<std::string> StartTransient(const base::Context& ctx,
                                                   const std::vector<std::string>& args) = 0;
  // Live processes of the unit; kErrNoJob when it does not exist.
  virtual base::Result<uint32_t> ActiveProcesses(std::string_view unit) = 0;
  // Ends every process of the unit; silent when it cannot.
  virtual void UnitKill(std::string_view unit) = 0;

  // The emulated unit property: "LoadState" is "not-found" or "loaded", "ActiveState" "active"
  // or "inactive"; any other property answers "".
  base::Result<std::string> UnitShow(std::string_view unit, std::string_view property);
  // Kills the unit and waits up to kUnitStopGrace until it has no process; not interrupted.
  base::Result<std::string> UnitStop(std::string_view unit);

 protected:
  // The pause between two counts of a stop; tests of fakes shorten it.
  virtual base::Duration StopPollInterval() const { return std::chrono::milliseconds(200); }
  virtual base::Duration StopGrace() const { return kUnitStopGrace; }
};

}  // namespace pelmor::platform
