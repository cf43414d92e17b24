/*
 * Builds a TCG guest with 512 MB, growable to 1536, and its NIC on the test's tap.
 */
#include "tests/machine/machine_spec.h"

#include "testing/platform/tcg_guest_spec.h"

namespace pelmor::platform {

QEMUSpec MachineSpec(const std::string& dir) {
  QEMUSpec s = testing::TcgGuestSpec(dir, dir + "/qemu", "", 512);
  s.max_memory_mb = 1536;
  testing::OnTestTap(s, "52:54:00:f5:03:45");
  return s;
}

}  // namespace pelmor::platform
