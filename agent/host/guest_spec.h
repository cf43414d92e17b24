// The guest's launch specification computed from the host configuration, and the identities
// derived from the node's name: the guest's MAC addresses, its machine UUID and the host's route
// to it over the witness tap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/platform/qemu_spec.h"

namespace pelmor::host {

// The part of the host configuration that the guest's specification reads, under the names of
// the configuration's own fields. The configuration record offers it whole until it can be
// passed itself.
struct GuestConfig {
  struct App {
    std::string name;
    int64_t min_memory_mb = 0;
  };
  // The network chosen for the guest; only its mode and parent adapter matter here.
  struct Network {
    std::string mode;    // "ipvtap" makes the guest's links share the parent's address
    std::string parent;  // the host adapter
  };

  std::string qemu_binary = "qemu-system-x86_64";
  std::string qemu_data_dir;
  std::string accel = "whpx:tcg";
  std::string cpu_model = "max";
  int64_t memory_mb = 1024;
  int64_t cores = 1;
  std::string guest_image;
  std::string data_disk;
  std::string state_disk;
  std::string control_sock;
  std::string admin_port_sock;
  std::string qmp_sock;
  std::string service_tap;
  std::string system_tap;
  std::string witness_tap;
  std::string net_mode;
  std::string net_wrap_bin;
  std::string serial_log;
  std::string unit_log = std::string(kDefaultUnitLog);
  std::string node;
  std::string flock_id;
  std::string system_cidr;       // the guest's address on the private system link
  std::string system_host_cidr;  // the host's address on it
  std::vector<App> apps;
  std::optional<Network> net;

#ifdef _WIN32
  static constexpr std::string_view kDefaultUnitLog =
      "C:\\ProgramData\\pelmor\\log\\pelmor-guest.log";
#else
  static constexpr std::string_view kDefaultUnitLog = "/var/log/pelmor/pelmor-guest.log";
#endif
};

// The host's route to the guest over the witness tap.
struct NodeRoute {
  std::string guest_ip;
  std::string dev;
  std::string src;
  std::string lladdr;
};

// The guest of this node: the base specification with the ipvtap override.
platform::QEMUSpec guestSpec(const GuestConfig& config);

namespace internal {

// The guest system's own share of memory, below which the guest is never started.
inline constexpr int64_t kGuestFloorMB = 384;
// Memory kept for the host when the hot-plug ceiling is computed.
inline constexpr int64_t kHostReserveMB = 2048;

// The specification for a host with host_memory_mb of physical memory (0 when unknown).
platform::QEMUSpec baseGuestSpec(const GuestConfig& config, int64_t host_memory_mb);
// guestSpec with the host's memory and adapter addresses given.
platform::QEMUSpec guestSpecFor(const GuestConfig& config, int64_t host_memory_mb,
                                std::string_view parent_mac);
// "52:54:00:" and three bytes of the 32-bit FNV-1a hash of node + "/" + role.
std::string deriveMAC(std::string_view node, std::string_view role);
// A name-based UUID (version 5 layout) from SHA-256 of "pelmor-machine-uuid:" + node.
std::string deriveUUID(std::string_view node);
// The hardware address of a host adapter in lower-case colon form, or "".
std::string parentMAC(std::string_view adapter);
// The text before the first "/", or the whole text.
std::string bareIP(std::string_view address);
// The route and whether it is complete (a witness tap and both link addresses).
std::pair<NodeRoute, bool> nodeRoute(const GuestConfig& config);
// The host's physical memory in MB, or 0 when it cannot be read.
int64_t hostMemTotalMB();

}  // namespace internal
}  // namespace pelmor::host
