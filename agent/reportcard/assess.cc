/*
 * Turns facts about a machine into report rows that pass, warn or refuse, with a detail and advice
 * on what to do. The rows are assembled in a fixed order: wording for the admin, hypervisor, tap
 * and mdns rows comes from the platform's texts, while the memory, disk, network and encryption
 * rows are worded here. The disk and service address rows can be absent, so a reader should look
 * rows up by name and not by position. The network-speed advisory is computed here too, but it is
 * not among the assembled rows.
 */
#include "agent/reportcard/assess.h"

#include <fmt/format.h>

#include "agent/reportcard/gb.h"
#include "agent/reportcard/vip_check.h"
#include "base/quote.h"

namespace pelmor::reportcard {
namespace {

using internal::gbOf;

// The platform's texts carry no row name, so the caller supplies it along with the variant it
// chose.
Check rowOf(const char* name, const Row& row) {
  return Check{.name = name, .status = row.status, .detail = row.detail, .fix = row.fix};
}

// Both limits belong to the better band: 7680 passes, 7679 and 3584 warn, 3583 refuses. A total of
// 0 refuses as well, unlike the disk row, which is dropped at 0.
Check memoryCheck(int64_t mb) {
  if (mb >= kMemRecommendedMB) {
    return Check{.name = "memory", .status = kPass, .detail = fmt::format("{} MB RAM", mb)};
  }
  if (mb < kMemFloorMB) {
    return Check{.name = "memory",
                 .status = kRefuse,
                 .detail = fmt::format("{} MB RAM (below the 4 GB floor)", mb),
                 .fix =
                     "add RAM to at least 4 GB (often a cheap SO-DIMM); below this a machine "
                     "can't run the VM reliably"};
  }
  return Check{.name = "memory",
               .status = kWarn,
               .detail = fmt::format("{} MB RAM (below the 8 GB recommended)", mb),
               .fix =
                   "8 GB is recommended; a cheap SO-DIMM upgrade pays off if this box hosts "
                   "more than the basics"};
}

// The two errors that leave no device to name are answered first. Any other error falls through to
// the device name, so a PELMOR_NIC naming an absent eth9 still reads "eth9 (named by PELMOR_NIC)"
// in the refusing row.
std::string deviceDetail(const nic::Selection& selection) {
  if (selection.err && selection.err->Is(nic::kErrNoInterfaces)) {
    return "no network interface found";
  }
  if (selection.err && selection.err->Is(nic::kErrNoDefaultRoute)) {
    return "no default route, so no device can be identified as the one on your network";
  }
  if (selection.override) return fmt::format("{} (named by PELMOR_NIC)", selection.dev);
  return fmt::format("{} (it holds this machine's default route)", selection.dev);
}

Check networkCheck(const nic::Selection& selection) {
  // An error outranks the Wi-Fi warning, because without a usable selection the wireless flag has
  // nothing to describe.
  if (selection.err) {
    return Check{.name = "network",
                 .status = kRefuse,
                 .detail = deviceDetail(selection),
                 .fix = selection.Fix()};
  }
  if (selection.wireless) {
    return Check{
        .name = "network",
        .status = kWarn,
        .detail = fmt::format("{} is Wi-Fi (it holds this machine's default route)", selection.dev),
        .fix = "Wi-Fi can be unstable; we recommend a wired connection"};
  }
  return Check{.name = "network", .status = kPass, .detail = deviceDetail(selection)};
}

}  // namespace

namespace internal {

// Three bands, counted in MB. With nothing kept the need is 1024 + 4096 + 1024 = 6144, and a pass
// takes 6144 + 5120 + 2048 = 13312. Free space from 6144 up to 13311 warns, and less than 6144
// refuses.
std::optional<Check> diskUse(const HostFacts& facts) {
  if (facts.disk_free_mb == 0) return std::nullopt;
  int64_t need = kDiskImageLineMB;
  std::string words = "the VM image";
  // A disk kept from before already occupies its space, so it adds nothing to the need. The sum
  // and its wording grow together, which keeps the figure in the messages equal to the parts they
  // list.
  if (!facts.kept_data_disk) {
    need += kDiskDataLineMB;
    words += fmt::format(", a {} data volume", gbOf(kDiskDataLineMB));
  }
  if (!facts.kept_state_disk) {
    need += kStateDiskInitialMB;
    words += fmt::format(", a {} VM disk", gbOf(kStateDiskInitialMB));
  }
  const int64_t free = facts.disk_free_mb;
  if (free >= need + kDiskHomeAssistantLineMB + kHostDiskReserveMB) {
    return Check{.name = "disk", .status = kPass, .detail = fmt::format("{} free", gbOf(free))};
  }
  // Refusal looks at pelmor's own need alone; the room for a Home Assistant and the host's reserve
  // can only turn a pass into a warning.
  if (free < need) {
    return Check{
        .name = "disk",
        .status = kRefuse,
        .detail = fmt::format("{} free (pelmor uses {})", gbOf(free), gbOf(need)),
        .fix = fmt::format("free at least {} for {}, plus about {} for this computer's own system",
                           gbOf(need), words, gbOf(kHostDiskReserveMB))};
  }
  return Check{.name = "disk",
               .status = kWarn,
               .detail = fmt::format("{} free", gbOf(free)),
               .fix = fmt::format("pelmor uses {} ({}); a Home Assistant adds about {}, and this "
                                  "computer should keep about {} free for its own system",
                                  gbOf(need), words, gbOf(kDiskHomeAssistantLineMB),
                                  gbOf(kHostDiskReserveMB))};
}

// The volume's passphrase lives in its own header, so an encrypted volume guards against a
// reader of the raw blocks only, never against whoever holds the image: the row says so.
Check encryptionCheck(const HostFacts& facts) {
  const std::string& mode = facts.data_encryption;
  // "adiantum" passes whatever the CPU offers, while "auto" depends on AES support. With this test
  // first, an "auto" that reaches the next one has no AES.
  if (mode == "adiantum" || (mode == "auto" && facts.cpu_aes)) {
    return Check{.name = "encryption",
                 .status = kPass,
                 .detail =
                     "the data volume will be encrypted (its key is kept beside it, so this "
                     "does not protect a stolen disk)"};
  }
  if (mode == "auto") {
    return Check{.name = "encryption",
                 .status = kWarn,
                 .detail =
                     "no AES acceleration on this CPU -- the data volume will be created "
                     "UNENCRYPTED",
                 .fix =
                     "nothing to fix here: this is the CPU. Pelmor works normally; it just "
                     "cannot encrypt at rest without paying for it on every write"};
  }
  if (mode == "off") {
    return Check{.name = "encryption",
                 .status = kWarn,
                 .detail =
                     "encryption is off (DATA_ENCRYPTION=off) -- the data volume will be "
                     "created UNENCRYPTED",
                 .fix =
                     "leave DATA_ENCRYPTION unset (or set it to auto) to have the data volume "
                     "encrypted"};
  }
  // The guest refuses to build a volume in a mode it does not know.
  return Check{
      .name = "encryption",
      .status = kRefuse,
      .detail = fmt::format("DATA_ENCRYPTION {} is not an encryption mode", base::Quote(mode)),
      .fix = "set DATA_ENCRYPTION to auto, adiantum or off"};
}

std::optional<Check> nicSpeed(const HostFacts& facts) {
  // A speed of exactly 1 Gbit/s gets no advisory, and neither does 0.
  if (facts.nic_speed_bps <= kFastNICBps) return std::nullopt;
  return Check{.name = "nic-speed",
               .status = kWarn,
               .detail = fmt::format("{} runs at {:.1f} Gbit/s", facts.nic.dev,
                                     static_cast<double>(facts.nic_speed_bps) / 1e9),
               .fix =
                   "Pelmor's network bridge turns this card's IPv4 checksum offload off, which "
                   "can hold transfers below that speed; Pelmor will say how to try it back on"};
}

}  // namespace internal

// The order of the pushes is the order of the printed rows, so a new row goes where it should
// appear.
Report Assess(const HostFacts& facts, const PlatformTexts& texts) {
  Report rows;
  rows.push_back(rowOf("admin", facts.elevated ? texts.admin_pass : texts.admin_refuse));
  // A running hypervisor wins over a pending one; the pending flag is read only when none is
  // running.
  rows.push_back(rowOf("hypervisor", facts.hypervisor           ? texts.hypervisor_running
                                     : facts.hypervisor_pending ? texts.hypervisor_pending
                                                                : texts.hypervisor_none));
  rows.push_back(rowOf("tap", facts.tap ? texts.tap_pass : texts.tap_refuse));
  rows.push_back(memoryCheck(facts.mem_total_mb));
  // When the free space is unreadable the row is left out, so the disk then neither warns nor
  // refuses.
  if (std::optional<Check> disk = internal::diskUse(facts)) rows.push_back(*disk);
  rows.push_back(networkCheck(facts.nic));
  rows.push_back(rowOf("mdns", facts.mdns ? texts.mdns_pass : texts.mdns_missing));
  rows.push_back(internal::encryptionCheck(facts));
  // The address check takes just four of the facts, and it too may give no row.
  if (std::optional<Check> vip = internal::vipCheck({.host_cidr = facts.host_cidr,
                                                     .vip = facts.vip_addr,
                                                     .answered = facts.vip_answered,
                                                     .leased = facts.host_leased},
                                                    texts)) {
    rows.push_back(*vip);
  }
  return rows;
}

}  // namespace pelmor::reportcard
