// The live rows of the doctor: free space, the clock and each data disk's health, read now.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/reportcard/check.h"
#include "agent/reportcard/host_reader.h"
#include "agent/reportcard/platform_texts.h"
#include "agent/reportcard/smart.h"
#include "base/context.h"

namespace pelmor::reportcard {

// Free MiB below which the live disk row refuses.
inline constexpr int64_t kLiveDiskFailMB = 2048;

struct LiveFacts {
  int64_t disk_free_mb = 0;       // on the data folder's volume; 0 when unreadable
  std::string ntp_synced = {};    // "yes", "no" or "" when unreadable
  std::vector<SMART> disks = {};  // the data disks' readings, in order
};

// A data-disk list that cannot be read is one disk reading that says why, so it has its row.
LiveFacts GatherLive(const base::Context& ctx, HostReader& reader);
// The rows disk, clock, then one disk-health row per disk.
std::vector<Check> AssessLive(const LiveFacts& facts, const PlatformTexts& texts);

}  // namespace pelmor::reportcard
