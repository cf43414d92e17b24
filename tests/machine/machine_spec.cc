#include "tests/machine/machine_spec.h"

namespace pelmor::platform {

QEMUSpec MachineSpec(const std::string& dir) {
  QEMUSpec s;
  s.binary = dir + "/qemu";
  s.accel = "tcg";
  s.cpu_model = "max";
  s.memory_mb = 512;
  s.max_memory_mb = 1536;
  s.cores = 2;
  s.state_disk = dir + "/disks/state.raw";
  s.control_sock = dir + "/run/control.sock";
  s.qmp_sock = dir + "/run/qmp.sock";
  s.system_tap = "ptap0";
  s.system_mac = "52:54:00:f5:03:45";
  s.net_mode = "tap";
  s.serial_log = dir + "/log/serial.log";
  s.unit_log = dir + "/log/qemu.log";
  return s;
}

}  // namespace pelmor::platform
