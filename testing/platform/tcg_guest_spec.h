// The machine of a test's guest: TCG, two cores, its files in one folder (disks/state.raw,
// run/control.sock, run/qmp.sock, log/serial.log, log/qemu.log).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/platform/qemu_spec.h"
#include "base/error.h"

namespace pelmor::testing {

// Where a guest of QemuInNamespace reaches that namespace's loopback (a registry, say): QEMU's
// user network's host address.
inline constexpr char kGuestRegistryHost[] = "10.0.2.2";
// The guest's card on that network, at QEMU's own address for it.
inline constexpr char kGuestUserMac[] = "52:54:00:12:34:56";

platform::QEMUSpec TcgGuestSpec(const std::string& folder, const std::string& qemu,
                                const std::string& disk_image, int64_t memory_mb);

// The system link on the tap "ptap0" (made by the test in its namespace) with `mac`.
void OnTestTap(platform::QEMUSpec& spec, const std::string& mac = "52:54:00:f5:03:46");

// Makes the network namespace `netns` with loopback and the tap "ptap0" up (holding
// `tap_address`, "a.b.c.d/n", when given), and `folder`/qemu, which runs QEMU inside it: the
// guest's user network then reaches that namespace's loopback at 10.0.2.2. Answers the wrapper's
// path. `machine_args` go onto the end of each machine's command line (one with -nodefaults), not
// onto QEMU's queries: a NIC of the test's own for a guest whose launcher gives it none.
base::Result<std::string> QemuInNamespace(const std::string& netns, const std::string& folder,
                                          const std::string& tap_address = "",
                                          const std::vector<std::string>& machine_args = {});

}  // namespace pelmor::testing
