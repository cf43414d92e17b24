// The PC's own readings the alerters and the memory rule need: free space, the disks holding a
// folder and their health, physical memory, clock synchronisation. Handed in as functions, so
// that the readers of whichever platform (and tests) stand behind them; an absent one reads as
// "cannot tell".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/host/alerts/disk_alerters.h"
#include "agent/host/machine/guest_disks.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::host {

struct HostReaders {
  FreeMBReader disk_free_mb;
  smartAlerter::DiskLister data_disks;
  smartAlerter::HealthReader read_smart;
  std::function<int64_t()> mem_total_mb;                        // 0 when unreadable
  std::function<std::string(const base::Context&)> ntp_synced;  // "yes", "no" or ""
};

// This machine's readers: the report card's.
HostReaders ThisMachineReaders();

}  // namespace pelmor::host
