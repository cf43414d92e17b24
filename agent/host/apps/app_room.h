// Room and memory for an app: the guest's image store must hold the download and the installed
// app (the state disk is grown first when it can be), and the guest's memory every installed app
// plus this one (hot-added when it must). Each check answers "" to go on, or the sentence that
// tells the household what is missing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "agent/host/apps/app_ops.h"
#include "agent/host/core/config.h"
#include "agent/host/machine/guest_disks.h"
#include "agent/host/machine/memory_growth.h"
#include "base/context.h"
#include "base/log.h"
#include "shared/manifest/manifest.h"

namespace pelmor::host {

inline constexpr int64_t kStorageHeadroom = kGiB;

// The guest machine's operations the checks grow it with, and the PC's readings.
struct appMachine {
  MemorySize size;
  MemoryAdd add;
  std::function<int64_t()> host_mb;  // the PC's memory; 0 when unreadable
  std::function<base::Status(const base::Context&, int64_t)> resize;
  FreeMBReader host_free_mb;
};
// The configuration's machine, or the guest of its QMP socket with this PC's readings.
appMachine appMachineOf(const Config& cfg);

// Byte counts for the household in decimal units.
std::string gb(int64_t n);

inline constexpr int64_t kSaturated = INT64_MAX;

std::string memoryFor(const Config& cfg, const base::Context& ctx, const base::Logf& logf,
                      const manifest::Manifest& m);
std::string roomForPull(const Config& cfg, const base::Context& ctx, appInstaller& g,
                        const base::Logf& logf, const manifest::Manifest& m);

}  // namespace pelmor::host
