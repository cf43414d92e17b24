/*
 * Fills in the description of a test guest without starting it or creating the folders it names.
 * Every path but the binary and the disk image derives from `folder`, so two guests at once need
 * two folders.
 */
#include "testing/platform/tcg_guest_spec.h"

namespace pelmor::testing {

platform::QEMUSpec TcgGuestSpec(const std::string& folder, const std::string& qemu,
                                const std::string& disk_image, int64_t memory_mb) {
  platform::QEMUSpec s;
  s.binary = qemu;
  s.accel = "tcg";
  s.cpu_model = "max";
  s.memory_mb = memory_mb;
  s.cores = 2;
  s.disk_image = disk_image;
  s.state_disk = folder + "/disks/state.raw";
  s.control_sock = folder + "/run/control.sock";
  s.qmp_sock = folder + "/run/qmp.sock";
  s.serial_log = folder + "/log/serial.log";
  s.unit_log = folder + "/log/qemu.log";
  return s;
}

void OnTestTap(platform::QEMUSpec& spec, const std::string& mac) {
  spec.system_tap = "ptap0";
  spec.system_mac = mac;
  spec.net_mode = "tap";
}

}  // namespace pelmor::testing
