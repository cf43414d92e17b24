// The test guest's machine, shared by the machine test and the launcher it starts.
#pragma once

#include <string>

#include "agent/platform/qemu_spec.h"

namespace pelmor::platform {

// The machine of the test whose files lie in `dir`: the "qemu" wrapper there (QEMU in the test's
// network namespace), its disks, sockets and logs, the tap "ptap0", TCG.
QEMUSpec MachineSpec(const std::string& dir);

}  // namespace pelmor::platform
