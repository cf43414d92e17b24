/*
 * Fills HostFacts from the reader in one pass. The hypervisor and ARP questions go to a task group
 * while the calling thread asks the rest, so a reader must bear calls from several threads at
 * once. The slow answers land in locals and are copied into the facts only after the group's scope
 * has closed.
 */
#include "agent/reportcard/gather.h"

#include "base/task_group.h"

namespace pelmor::reportcard {
namespace {

// The data volume's mode as the guest will read it.
std::string encryptionMode(HostReader& reader) {
  // The first name that is set and not empty wins, so the prefixed one overrides the plain one.
  for (const char* name : {"PELMOR_DATA_ENCRYPTION", "DATA_ENCRYPTION"}) {
    std::string mode = reader.Getenv(name);
    if (!mode.empty()) return mode;
  }
  return "auto";
}

}  // namespace

HostFacts Gather(const base::Context& ctx, HostReader& reader) {
  HostFacts facts;
  // Set before the tasks start and not changed after, because the ARP task reads it while this
  // thread fills other fields.
  facts.vip_addr = reader.Getenv("VIP_ADDR");
  HypervisorState hypervisor;
  bool answered = false;
  {
    base::TaskGroup slow;
    slow.Go([&] {
      HypervisorState got = reader.Hypervisor(ctx);
      // A late answer is dropped, leaving both flags false.
      if (!ctx.Done()) hypervisor = got;
    });
    if (!facts.vip_addr.empty()) {
      slow.Go([&] {
        bool got = reader.AddressAnswers(ctx, facts.vip_addr);
        answered = got && !ctx.Done();
      });
    }

    facts.nic = reader.Choose(ctx, reader.Getenv("PELMOR_NIC"));
    facts.elevated = reader.Elevated();
    facts.tap = reader.TAP();
    facts.mdns = reader.MDNS();
    facts.nic_speed_bps = facts.nic.Usable() ? reader.Speed(facts.nic.dev) : 0;
    facts.mem_total_mb = reader.MemTotalMB();
    const Places places = reader.Paths();
    facts.disk_free_mb = reader.DiskFreeMB(places.data_folder);
    facts.kept_data_disk = reader.Exists(places.data_disk);
    facts.kept_state_disk = reader.Exists(places.state_disk);
    // Without a usable device there is no name to ask about, so the address stays empty and the
    // lease false.
    if (facts.nic.Usable()) {
      facts.host_cidr = reader.HostCIDR(facts.nic.dev);
      facts.host_leased = reader.Leased(facts.nic.dev);
    }
    facts.cpu_aes = reader.CPUAES();
    facts.data_encryption = encryptionMode(reader);
  }
  facts.hypervisor = hypervisor.running;
  // Pending is kept only while the hypervisor is not running, so the two flags are never both
  // true.
  facts.hypervisor_pending = !hypervisor.running && hypervisor.pending;
  facts.vip_answered = answered;
  return facts;
}

}  // namespace pelmor::reportcard
