// The guest's launch specification computed from the host configuration, the identities derived
// from the node's name (the guest's MAC addresses, its machine UUID, the host's route to it over
// the witness tap), and the small readers used around the guest.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/host/core/config.h"
#include "agent/nic/adapter_inventory.h"
#include "agent/platform/guest.h"
#include "agent/platform/qemu_spec.h"
#include "agent/platform/routes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace pelmor::host {

// The guest of this node: the base specification with the ipvtap override, the host's adapters
// read through `adapters`: the tap devices named by their friendly names ("Pelmor guest link")
// become the interface names QEMU opens, and the parent's hardware address is the one the
// inventory lists.
// `log` hears when the apps' memory is more than the PC can give the guest.
platform::QEMUSpec guestSpec(const Config& config, nic::AdapterInventory& adapters,
                             const base::Logf& log = {});

namespace internal {

// The guest system's own share of memory, below which the guest is never started.
inline constexpr int64_t kGuestFloorMB = 384;
// Memory kept for the host when the hot-plug ceiling is computed.
inline constexpr int64_t kHostReserveMB = 2048;

// The specification for a host with host_memory_mb of physical memory (0 when unknown). With the
// PC's memory known the boot memory is at most what the PC can give (the ceiling), however much
// the apps declare; `log` hears when it was held there.
platform::QEMUSpec baseGuestSpec(const Config& config, int64_t host_memory_mb,
                                 const base::Logf& log = {});
// guestSpec with the host's memory and the parent adapter's address given.
platform::QEMUSpec guestSpecFor(const Config& config, int64_t host_memory_mb,
                                std::string_view parent_mac, const base::Logf& log = {});
// QEMU's own log of the guest's unit, in the data folder's log folder.
std::string guestUnitLog(const Config& config);
// "52:54:00:" and three bytes of the 32-bit FNV-1a hash of node + "/" + role.
std::string deriveMAC(std::string_view node, std::string_view role);
// A name-based UUID (version 5 layout) from SHA-256 of "pelmor-machine-uuid:" + node.
std::string deriveUUID(std::string_view node);
// The text before the first "/", or the whole text.
std::string bareIP(std::string_view address);

// The route and whether it is complete (a witness tap and both link addresses).
std::pair<platform::NodeRoute, bool> nodeRoute(const Config& config);
// Sets the route with `set` when it is complete; nothing otherwise.
using NodeRouteSetter =
    std::function<base::Status(const base::Context&, const platform::NodeRoute&)>;
base::Status setNodeRoute(const Config& config, const base::Context& ctx,
                          const NodeRouteSetter& set);
// The MAC of the host's end of the private link (the witness tap), or "" without one or when it
// cannot be read (logged: the guest then falls back to ARP).
std::string privHostMAC(const Config& config, const base::Context& ctx,
                        const platform::Routes& routes, const base::Logf& log);

// Logs which accelerator the launched guest runs on, so that an emulated guest is named once.
void logAcceleration(const base::Context& ctx, const platform::Guest& guest, const base::Logf& log,
                     const platform::QEMUSpec& spec);
using AcceleratorReader = std::function<base::Result<std::string>(const base::Context&)>;
void logAccelerationWith(const base::Context& ctx, const AcceleratorReader& accelerator,
                         const base::Logf& log, const platform::QEMUSpec& spec);

// The guest system release this node reports: the recorded release's version, "" on a diskless
// node or without a record.
std::string currentSystem(const Config& config);

}  // namespace internal
}  // namespace pelmor::host
