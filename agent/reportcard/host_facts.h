// What the card finds on the machine before an install.
#pragma once

#include <cstdint>
#include <string>

#include "agent/nic/selection.h"

namespace pelmor::reportcard {

struct HostFacts {
  bool cpu_aes = false;                  // the processor has AES instructions
  std::string data_encryption = "auto";  // the data volume's mode: "auto", "adiantum" or "off"
  int64_t mem_total_mb = 0;              // 0 when unreadable
  nic::Selection nic = {};               // the household network's device, with its error
  int64_t disk_free_mb = 0;              // on the data folder's volume; 0 when unreadable
  bool kept_data_disk = false;           // the data volume's image is left from an earlier install
  bool kept_state_disk = false;          // the VM disk is
  std::string host_cidr = {};            // the machine's own address on the device, "" when none
  std::string vip_addr = {};             // the service address asked for (VIP_ADDR), may be ""
  bool vip_answered = false;             // something on the LAN answers ARP for it
  bool host_leased = false;              // the device holds a DHCP lease
  bool hypervisor = false;               // the hypervisor can accelerate the VM now
  bool hypervisor_pending = false;       // it is on and starts at the next restart
  bool elevated = false;
  bool tap = false;            // the guest's TAP adapter can be had
  bool mdns = false;           // .local names resolve
  uint64_t nic_speed_bps = 0;  // 0 when unreadable
};

}  // namespace pelmor::reportcard
