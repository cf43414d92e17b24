// The readers the host agent reuses, each of this machine: free space for the disk alert, memory
// to size the guest, the clock, the data disks and their health, and whether an address is taken.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/reportcard/check.h"
#include "agent/reportcard/smart.h"
#include "agent/reportcard/vip_check.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::reportcard {

// Something on the LAN answers ARP for the address ("a.b.c.d/n"); false for anything else.
bool AddressAnswers(const base::Context& ctx, const std::string& cidr);
// Total physical memory in MiB, 0 when unreadable.
int64_t MemTotalMB();
// Free MiB for this process on the volume holding `path` (or its nearest existing parent); 0
// only when unreadable, 1 for less than a MiB.
int64_t DiskFreeMB(const std::string& path);
// The whole disks under the file system that holds `folder`.
base::Result<std::vector<std::string>> DataDisks(const std::string& folder);
// One health reading per path, in the same order.
std::vector<SMART> ReadSMART(const base::Context& ctx, const std::vector<std::string>& paths);
// "yes", "no" or "" (unreadable).
std::string NTPSynced(const base::Context& ctx);

}  // namespace pelmor::reportcard
