// Guest memory growth: the guest starts modest and is given 512 MiB blocks while its readings
// show it short of memory for a while, up to a ceiling that keeps 2048 MB for the PC itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agent/host/core/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "shared/notify/alert.h"
#include "shared/telemetry/node_resources.h"

namespace pelmor::host {

inline constexpr int64_t kHostMemoryReserveMB = 2048;
inline constexpr int64_t kGuestSystemMB = 384;
inline constexpr int64_t kMemLowFloorKB = 262144;
inline constexpr base::Duration kMemLowFor = std::chrono::seconds(300);
inline constexpr base::Duration kMemPressureFor = std::chrono::seconds(60);
inline constexpr base::Duration kMemGrowCooldown = std::chrono::seconds(300);
inline constexpr double kMemPressurePercent = 10.0;

inline constexpr base::Sentinel kErrMemoryCeiling{"the guest is at its memory ceiling"};

// The guest machine's memory, reached through functions so that the rule runs against a fake:
// its size in MB (base and hot-plugged), and the hot-plug of one block.
using MemorySize = std::function<base::Result<int64_t>(const base::Context&)>;
using MemoryAdd = std::function<base::Status(const base::Context&)>;

class memoryGrower {
 public:
  // Whether to grow now; `reading` is none when this tick has none.
  bool decide(base::SteadyTime now, const telemetry::NodeResources* reading);

 private:
  std::optional<base::SteadyTime> low_since_;
  std::optional<base::SteadyTime> pressure_since_;
  std::optional<base::SteadyTime> last_grow_;
};

// What the PC can give: its memory less the reserve, 0 when that is not positive.
int64_t memoryCeilingMB(int64_t host_mb);
// The guest's boot size: MEMORY_MB, or the guest's own system and every app's declared minimum
// when that is more.
int64_t bootMemoryMB(const Config& cfg);

// One block more; the size before (on an error) or after.
base::Result<int64_t> growGuestMemory(const base::Context& ctx, int64_t host_mb,
                                      const MemorySize& size, const MemoryAdd& add,
                                      int64_t* current = nullptr);
// Blocks until the guest holds at least `need_mb`.
base::Status growGuestMemoryTo(const base::Context& ctx, int64_t need_mb, int64_t host_mb,
                               const MemorySize& size, const MemoryAdd& add);

notify::Alert memoryAlert(const std::string& node, int64_t size_mb, int64_t boot_mb,
                          int64_t ceiling_mb, bool at_ceiling);

// The observe loop's memory step, once per tick after the resource reading.
class memoryStep {
 public:
  memoryStep(MemorySize size, MemoryAdd add, std::function<int64_t()> host_mb)
      : size_(std::move(size)), add_(std::move(add)), host_mb_(std::move(host_mb)) {}

  // `fresh` is this tick's reading (none when the tick took none); `latest` the last one taken.
  void run(const Config& cfg, const base::Context& ctx, notify::Notifier* n, const base::Logf& logf,
           base::SteadyTime now, const telemetry::NodeResources* fresh,
           const telemetry::NodeResources* latest);

 private:
  MemorySize size_;
  MemoryAdd add_;
  std::function<int64_t()> host_mb_;
  memoryGrower grower_;
  std::optional<base::SteadyTime> next_size_check_;
};

// Sums that saturate at the largest int64_t instead of wrapping.
int64_t addSaturating(int64_t a, int64_t b);

}  // namespace pelmor::host
