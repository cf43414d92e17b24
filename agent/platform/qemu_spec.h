// The guest's launch specification and the pure functions that turn it into QEMU's command line
// and into the unit's argument list (in the form of systemd-run's command line).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace pelmor::platform {

// The guest's unit when a spec names none.
inline constexpr std::string_view kGuestUnit = "pelmor-guest.service";
// One hot-added memory module, in MiB.
inline constexpr int64_t kMemoryStepMB = 512;
// The guest unit's stop time-out, also the bound of a power-off's power-button phase.
inline constexpr base::Duration kGuestStopTimeout = std::chrono::seconds(75);

// A plain value record; every text may be empty.
struct QEMUSpec {
  std::string binary;         // QEMU executable, first word of the command
  std::string accel;          // accelerator list for -machine ("whpx:tcg")
  std::string cpu_model;      // -cpu; left out when empty
  int64_t memory_mb = 0;      // memory at boot
  int64_t max_memory_mb = 0;  // hot-plug ceiling; no hot-plug when not above memory_mb
  int64_t cores = 0;
  std::string disk_image;  // system image (qcow2, read-only)
  std::string data_disk;   // raw data disk
  std::string state_disk;  // raw state disk
  std::string machine_uuid;
  std::string control_sock;
  std::string admin_port_sock;  // admin port left out when empty
  std::string qmp_sock;         // no QMP when empty
  std::string service_tap;      // net2
  std::string service_mac;
  std::string system_tap;  // net1
  std::string system_mac;
  std::string witness_tap;  // net3
  std::string witness_mac;
  std::string net_mode;      // "macvtap" and "ipvtap" pass opened descriptors through net_wrap_bin
  std::string net_wrap_bin;  // the descriptor-passing launch wrapper
  std::string serial_log;    // the guest's first serial console; discarded when empty
  std::string unit;          // empty means kGuestUnit
  std::string unit_log;      // QEMU's own standard output and error
  std::string data_dir;      // -L

  // The unit's name: unit, or kGuestUnit.
  std::string UnitName() const;
};

namespace internal {

inline constexpr int64_t kMaxDIMMSlots = 256;
inline constexpr int kSysFD = 3;
inline constexpr int kSvcFD = 4;

// QEMU's arguments without the program.
std::vector<std::string> qemuArgs(const QEMUSpec& spec);
// The value of -m.
std::string memoryArg(const QEMUSpec& spec);
// The value of one -netdev.
std::string netdevArg(std::string_view id, std::string_view device, std::string_view mode, int fd);
// The whole command: QEMU, or the descriptor-passing wrapper around it.
std::vector<std::string> launchExec(const QEMUSpec& spec);
// The unit's argument list, ending with the command; agent_exe is the running agent's own
// executable ("" when unknown), which the unit's stop command names.
std::vector<std::string> launchArgs(const QEMUSpec& spec, std::string_view agent_exe);
// launchArgs with the path of this process's executable.
std::vector<std::string> launchArgs(const QEMUSpec& spec);
// The mode hands QEMU ready-opened tap descriptors.
bool fdPassed(std::string_view mode);
// A value placed inside a QEMU option string: QEMU reads ",," as one comma, so a path with a
// comma cannot add options of its own.
std::string optionValue(std::string_view value);

}  // namespace internal
}  // namespace pelmor::platform
