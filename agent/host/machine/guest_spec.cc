/*
 * Turns the host configuration into the specification QEMU is launched with, in three layers.
 * baseGuestSpec sizes the memory and derives the identities, guestSpecFor puts the parent's
 * address in place of two MACs under ipvtap, and guestSpec feeds in the PC's memory and adapters
 * and then resolves the tap names. The derived MACs and UUID depend on names alone, so they stay
 * the same from one launch to the next, and the host's route can state the guest's link address
 * without asking the guest.
 */
#include "agent/host/machine/guest_spec.h"

#include <fmt/format.h>

#include <algorithm>

#include "agent/host/machine/guest_release.h"
#include "agent/host/machine/memory_growth.h"
#include "agent/nic/inventory.h"
#include "agent/reportcard/readers.h"
#include "base/crypto/fnv.h"
#include "base/crypto/sha256.h"
#include "base/quote.h"
#include "base/strings.h"

namespace pelmor::host {

namespace internal {

// Only the low 24 bits of the hash are used; its top byte is dropped. Node "node-a" with role
// "sys" hashes "node-a/sys" and gives 52:54:00:f5:03:45. Changing the key's form would change the
// address of existing guests.
std::string deriveMAC(std::string_view node, std::string_view role) {
  std::string key;
  key.reserve(node.size() + role.size() + 1);
  key.append(node).append("/").append(role);
  uint32_t h = crypto::Fnv1a32(key);
  return fmt::format("52:54:00:{:02x}:{:02x}:{:02x}", (h >> 16) & 0xff, (h >> 8) & 0xff, h & 0xff);
}

std::string deriveUUID(std::string_view node) {
  std::string digest = crypto::Sha256(std::string("pelmor-machine-uuid:").append(node));
  // A plain char may be signed, so each byte is read as unsigned before it is masked or printed as
  // hex.
  auto b = [&](size_t i) { return static_cast<unsigned char>(digest[i]); };
  // Byte 6 keeps its low half and gets 5 as its high half; byte 8 keeps six bits and gets 10 as
  // its top two. For "node-a" they come out as 5a and a4. This must precede the loop, which reads
  // the changed digest.
  digest[6] = static_cast<char>((b(6) & 0x0f) | 0x50);
  digest[8] = static_cast<char>((b(8) & 0x3f) | 0x80);
  std::string out;
  // The first 16 of the digest's 32 bytes are printed; hyphens before bytes 4, 6, 8 and 10 give
  // the usual 8-4-4-4-12 groups.
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b(i));
  }
  return out;
}

std::string bareIP(std::string_view address) {
  // Without a slash find returns npos, and substr then takes the whole text.
  return std::string(address.substr(0, address.find('/')));
}

platform::QEMUSpec baseGuestSpec(const Config& c, int64_t host_memory_mb, const base::Logf& log) {
  int64_t floor = kGuestFloorMB;
  for (const AppSpec& app : c.apps) {
    // An app without a name adds nothing. The sum saturates, so huge figures cannot wrap round to
    // a small or negative floor and slip under the ceiling. Apps of 512 and 256 MB give 384 + 512
    // + 256 = 1152.
    if (!app.name.empty()) floor = addSaturating(floor, app.min_memory_mb);
  }
  platform::QEMUSpec s;
  s.binary = c.qemu_binary;
  s.data_dir = c.qemu_data_dir;
  s.accel = c.accel;
  s.cpu_model = c.cpu_model;
  // A PC with 8192 MB gives 6144. A ceiling of 0 switches off both the limit on the apps' figures
  // and hot-plug.
  int64_t ceiling = host_memory_mb > kHostReserveMB ? host_memory_mb - kHostReserveMB : 0;
  // The apps' figures come from manifests (some adopted from the volume): they never ask QEMU
  // for more than this PC can give. MEMORY_MB is the operator's own and stands.
  if (ceiling > 0 && floor > ceiling && c.memory_mb < floor) {
    // The second figure is the boot memory that results: with MEMORY_MB at 7000, a ceiling of 6144
    // and apps asking for 9000, both the log and the guest get 7000.
    log("guest memory: the apps ask for {} MB; starting with this PC's ceiling of {} MB", floor,
        std::max(c.memory_mb, ceiling));
    floor = ceiling;
  }
  s.memory_mb = std::max(c.memory_mb, floor);
  // QEMU refuses a maxmem below the boot memory: a ceiling that does not reach above it means
  // no hot-plug at all.
  s.max_memory_mb = ceiling > s.memory_mb ? ceiling : 0;
  s.cores = c.cores;
  s.disk_image = c.guest_image;
  s.data_disk = c.data_disk;
  s.state_disk = c.state_disk;
  s.machine_uuid = deriveUUID(c.node);
  s.control_sock = c.control_sock;
  s.admin_port_sock = c.admin_port_sock;
  s.qmp_sock = c.qmp_sock;
  s.service_tap = c.service_tap;
  // Nodes with the same flock id share this MAC, while the system and witness MACs stay the node's
  // own.
  s.service_mac = deriveMAC(c.flock_id.empty() ? c.node : c.flock_id, "svc");
  s.system_tap = c.system_tap;
  s.system_mac = deriveMAC(c.node, "sys");
  s.witness_tap = c.witness_tap;
  s.witness_mac = deriveMAC(c.node, "wit");
  s.net_mode = c.net_mode;
  s.net_wrap_bin = c.net_wrap_bin;
  s.serial_log = c.serial_log;
  s.unit_log = guestUnitLog(c);
  return s;
}

platform::QEMUSpec guestSpecFor(const Config& c, int64_t host_memory_mb,
                                std::string_view parent_mac, const base::Logf& log) {
  platform::QEMUSpec s = baseGuestSpec(c, host_memory_mb, log);
  // The witness MAC is left as derived, so the link address in nodeRoute still holds under ipvtap.
  // An empty parent_mac empties both replaced addresses rather than leaving the derived ones.
  if (std::optional<nic::Spec> net = c.net->Get(); net && net->ipvtap) {
    s.net_mode = "ipvtap";
    s.system_mac = std::string(parent_mac);
    s.service_mac = std::string(parent_mac);
  }
  return s;
}

std::string guestUnitLog(const Config& c) {
  return c.data_folder.Under({"log", "pelmor-guest.log"});
}

// The link address uses the same node and role as witness_mac in baseGuestSpec; the two must
// change together, or the route would name a MAC the guest does not have. An incomplete route
// comes back blank, not half filled.
std::pair<platform::NodeRoute, bool> nodeRoute(const Config& c) {
  platform::NodeRoute r{bareIP(c.system_cidr), c.witness_tap, bareIP(c.system_host_cidr),
                        deriveMAC(c.node, "wit")};
  bool complete = !c.witness_tap.empty() && !r.guest_ip.empty() && !r.src.empty();
  return {complete ? r : platform::NodeRoute{}, complete};
}

base::Status setNodeRoute(const Config& c, const base::Context& ctx, const NodeRouteSetter& set) {
  auto [route, complete] = nodeRoute(c);
  // Skipping counts as success, so a caller cannot tell it from a route that was set.
  if (!complete) return {};
  return set(ctx, route);
}

std::string privHostMAC(const Config& c, const base::Context& ctx, const platform::Routes& routes,
                        const base::Logf& log) {
  if (c.witness_tap.empty()) return {};
  base::Result<std::string> mac = routes.LinkMAC(ctx, c.witness_tap);
  if (!mac) {
    log("private link: cannot read {}'s MAC ({}) -- the guest will fall back to ARP, which on an "
        "unaddressed link sources from the wrong NIC",
        c.witness_tap, mac.error());
    return {};
  }
  return *mac;
}

void logAcceleration(const base::Context& ctx, const platform::Guest& guest, const base::Logf& log,
                     const platform::QEMUSpec& spec) {
  logAccelerationWith(
      ctx, [&guest](const base::Context& c) { return guest.Accelerator(c); }, log, spec);
}

void logAccelerationWith(const base::Context& ctx, const AcceleratorReader& accelerator,
                         const base::Logf& log, const platform::QEMUSpec& spec) {
  // Without a monitor socket there is nobody to ask, and the reader is not called.
  if (spec.qmp_sock.empty()) return;
  base::Result<std::string> accel = accelerator(ctx);
  if (!accel) {
    log("could not ask qemu which accelerator is in use ({}); accel was requested as {}",
        accel.error(), base::Quote(spec.accel));
    return;
  }
  std::string cpu = spec.cpu_model.empty() ? std::string("qemu default") : spec.cpu_model;
  // The answer has to come from the running QEMU: a request such as "kvm:tcg" allows a fallback,
  // so it does not show which one was taken.
  if (*accel == "tcg") {
    log("WARNING: this guest is EMULATED, not accelerated — qemu fell back to TCG. Either this "
        "host has no virtualisation extensions available (check the firmware, or nested virt if "
        "this host is itself a VM), or it has them and qemu could not use them (check /dev/kvm "
        "permissions and that the kvm module is loaded). It runs correctly but roughly an order "
        "of magnitude slower, and disk/crypto-heavy work (sha256, TLS, checksums) suffers most. "
        "Requested accel={} cpu={}. This is a supported configuration, so nothing else will "
        "report it: start any performance question here.",
        base::Quote(spec.accel), base::Quote(cpu));
    return;
  }
  log("guest accelerated by {} (accel={} cpu={})", *accel, base::Quote(spec.accel),
      base::Quote(cpu));
}

std::string currentSystem(const Config& c) {
  if (c.diskless) return {};
  // A missing or broken record simply reads as "" here, so its log lines are discarded.
  std::optional<install::Manifest> release = cachedGuestRelease(c, base::Logf::Discard());
  return release ? release->version : std::string();
}

}  // namespace internal

platform::QEMUSpec guestSpec(const Config& config, nic::AdapterInventory& adapters,
                             const base::Logf& log) {
  // The parent and the taps are looked up in this one snapshot, so they agree even if the adapters
  // change meanwhile.
  const std::vector<nic::Adapter> list = adapters.Adapters();
  std::string parent;
  const std::optional<nic::Spec> net = config.net->Get();
  if (const nic::Adapter* a = net ? nic::byName(list, net->parent) : nullptr) {
    // A device without a hardware address (a tunnel) has none to give the guest.
    if (a->mac.find_first_not_of('0') != std::string::npos) parent = nic::colonMAC(a->mac);
  }
  platform::QEMUSpec s = internal::guestSpecFor(config, reportcard::MemTotalMB(), parent, log);
  // This runs after guestSpecFor, which fills the tap names in. A name the inventory does not list
  // stays as configured, and the configuration itself keeps the friendly names.
  for (std::string* tap : {&s.service_tap, &s.system_tap, &s.witness_tap}) {
    if (const nic::Adapter* a = nic::byName(list, *tap)) *tap = a->guid;
  }
  return s;
}

}  // namespace pelmor::host
