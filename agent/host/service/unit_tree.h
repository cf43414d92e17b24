// Where this install's units live: on Linux the cgroup folder that stands in for the Windows
// job objects of one install; on Windows the machine's named job objects.
#pragma once

#include <memory>
#include <string>

#include "agent/host/core/data_folder.h"
#include "agent/platform/unit_runner.h"
#include "agent/selfupdate/layout.h"
#include "agent/selfupdate/task_scheduler.h"
#include "base/error.h"

namespace pelmor::host {

// "pelmor" for the machine's own data folder; "pelmor-" and 12 hexadecimal digits of the
// folder's SHA-256 for any other, so that two installs on one machine (a developer's, a test's)
// never adopt each other's guest.
std::string unitTree(const DataFolder& folder);

// This install's units: on Linux the cgroup folder unitTree names, made when missing; on Windows
// the job objects Global\pelmor-unit-<unit> (unit_tree_linux.cc, unit_tree_windows.cc).
base::Result<std::unique_ptr<platform::UnitRunner>> OpenUnits(const DataFolder& folder);

// The update task of this install: on Linux a one-shot unit over `units` (which outlives it)
// running the layout's launcher into its update log; on Windows the scheduled task the install
// registers, started with schtasks.
std::unique_ptr<selfupdate::TaskScheduler> UpdateTasks(platform::UnitRunner& units,
                                                       const selfupdate::Layout& layout);

}  // namespace pelmor::host
