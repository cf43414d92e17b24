/*
 * Decides when a guest is short of memory, hot-plugs one block at a time below the host's ceiling,
 * and builds the alerts about it. On each tick the step passes a fresh reading to the grower,
 * whose timers turn lasting shortage into a decision; a positive one leads to a single growth
 * attempt, an alert and a log line. On other ticks it checks the size now and then, so that an
 * alert can be resolved once the guest is small again. Size and hot-plug are reached through the
 * caller's functions, which the growth helpers share.
 */
#include "agent/host/machine/memory_growth.h"

#include <limits>
#include <fmt/format.h>

#include <algorithm>

#include "agent/host/core/beat.h"
#include "agent/host/core/fire_alert.h"
#include "agent/platform/qemu_spec.h"

namespace pelmor::host {
namespace {

constexpr base::Duration kMemoryCallBound = std::chrono::seconds(10);
constexpr base::Duration kSizeCheckEvery = std::chrono::minutes(5);

// The size at which growth counts as unusual: two and a half times the boot size.
int64_t unusualMB(int64_t boot_mb) {
  // A boot size of 1024 MB gives 2560 MB; fractions are cut off, so 1025 gives 2562.
  return static_cast<int64_t>(2.5 * static_cast<double>(boot_mb));
}

}  // namespace

// Keeps one timer for low available memory and one for pressure, each started by the first bad
// reading and cleared by a good one. Calling it changes state, and a true answer starts the
// cooldown, so call it once per reading.
bool memoryGrower::decide(base::SteadyTime now, const telemetry::NodeResources* reading) {
  if (reading == nullptr || reading->mem_total_kb == 0) {
    low_since_.reset();
    pressure_since_.reset();
    return false;
  }
  // The floor is 15% of the total but at least 262144 KB: a total of 4194304 KB gives 629145,
  // while 1048576 KB would give 157286 and is raised to 262144.
  const int64_t floor = std::max(
      static_cast<int64_t>(static_cast<double>(reading->mem_total_kb) * 0.15), kMemLowFloorKB);
  base::Duration low{}, pressure{};
  if (reading->mem_available_kb < floor) {
    if (!low_since_) low_since_ = now;
    low = now - *low_since_;
  } else {
    low_since_.reset();
  }
  if (reading->mem_psi_some60 > kMemPressurePercent) {
    if (!pressure_since_) pressure_since_ = now;
    pressure = now - *pressure_since_;
  } else {
    pressure_since_.reset();
  }
  // Tested after the timers are updated, so shortage during the cooldown still counts towards the
  // next growth.
  if (last_grow_ && now - *last_grow_ < kMemGrowCooldown) return false;
  // Either condition is enough: 300 seconds of low memory or 60 seconds of pressure.
  if (low < kMemLowFor && pressure < kMemPressureFor) return false;
  // Set on the decision, before any hot-plug is tried, so a failed attempt also waits out the
  // cooldown.
  last_grow_ = now;
  low_since_.reset();
  pressure_since_.reset();
  return true;
}

int64_t memoryCeilingMB(int64_t host_mb) {
  return std::max<int64_t>(host_mb - kHostMemoryReserveMB, 0);
}

// Apps without a name are not counted. With memory_mb at 1024 and named apps declaring 512 and
// 256, the sum is 384 + 768 = 1152, which wins.
int64_t bootMemoryMB(const Config& cfg) {
  int64_t declared = kGuestSystemMB;
  for (const AppSpec& app : cfg.apps) {
    if (!app.name.empty()) declared += app.min_memory_mb;
  }
  return std::max(cfg.memory_mb, declared);
}

base::Result<int64_t> growGuestMemory(const base::Context& ctx, int64_t host_mb,
                                      const MemorySize& size, const MemoryAdd& add,
                                      int64_t* current) {
  base::Result<int64_t> now = size(ctx);
  if (!now) return base::Fail(base::Wrapf(now.error(), "read the guest's memory size"));
  // Stored before the ceiling check, so a caller that is refused can still report the size.
  if (current != nullptr) *current = *now;
  // The whole block must fit: with a ceiling of 6144 MB and 512 MB blocks, a guest of 5632 MB may
  // grow and one of 5633 MB may not.
  if (memoryCeilingMB(host_mb) < *now + platform::kMemoryStepMB) {
    return base::Fail(base::Error(kErrMemoryCeiling));
  }
  if (base::Status added = add(ctx); !added) {
    return base::Fail(base::Wrapf(added.error(), "grow the guest's memory past {} MB", *now));
  }
  if (current != nullptr) *current = *now + platform::kMemoryStepMB;
  return *now + platform::kMemoryStepMB;
}

base::Status growGuestMemoryTo(const base::Context& ctx, int64_t need_mb, int64_t host_mb,
                               const MemorySize& size, const MemoryAdd& add) {
  // A need above the ceiling can be met only by a guest that is already that large, so no block is
  // added here.
  if (memoryCeilingMB(host_mb) < need_mb) {
    base::Result<int64_t> now = size(ctx);
    if (now && *now >= need_mb) return {};
    return base::Fail(base::Error(kErrMemoryCeiling));
  }
  // Grows in whole blocks and may overshoot: from 1024 MB with 512 MB blocks, a need of 2000 ends
  // at 2048. Near the ceiling it can fail although the need itself is below it, because the last
  // block does not fit.
  for (;;) {
    base::Result<int64_t> now = size(ctx);
    if (!now) return base::Fail(base::Wrapf(now.error(), "read the guest's memory size"));
    if (*now >= need_mb) return {};
    if (base::Result<int64_t> grown = growGuestMemory(ctx, host_mb, size, add); !grown) {
      return base::Fail(grown.error());
    }
  }
}

// The ceiling case takes precedence over the size; otherwise the unusual size decides between a
// warning and a resolved alert. All three carry the same "memory" key.
notify::Alert memoryAlert(const std::string& node, int64_t size_mb, int64_t boot_mb,
                          int64_t ceiling_mb, bool at_ceiling) {
  if (!at_ceiling && size_mb < unusualMB(boot_mb)) {
    return {"memory", std::string(notify::kResolved), "",
            "Pelmor: the VM's memory is back to normal",
            fmt::format("the VM on machine {} is back at an ordinary size.", node)};
  }
  if (!at_ceiling) {
    return {"memory", std::string(notify::kOpen), std::string(notify::kWarning),
            "Pelmor: memory growing unusually",
            fmt::format("the VM on machine {} has grown to {} MB, {:.1f} times the {} MB it "
                        "started with. An app is probably leaking, or needs more than it "
                        "declares. The VM can keep growing to {} MB; restarting it returns the "
                        "memory.",
                        node, size_mb, static_cast<double>(size_mb) / static_cast<double>(boot_mb),
                        boot_mb, ceiling_mb)};
  }
  return {"memory", std::string(notify::kOpen), std::string(notify::kCritical),
          "Pelmor: out of memory to give",
          fmt::format("the VM on machine {} has grown to {} MB, the most this host can give it "
                      "({} MB of RAM are kept for the host itself), and it still needs more. Its "
                      "apps will start failing or being restarted for lack of memory. Restarting "
                      "the VM returns what it grew; if this comes back, one of its apps needs "
                      "more memory than this machine has.",
                      node, size_mb, kHostMemoryReserveMB)};
}

void memoryStep::run(const Config& cfg, const base::Context& ctx, notify::Notifier* n,
                     const base::Logf& logf, base::SteadyTime now,
                     const telemetry::NodeResources* fresh,
                     const telemetry::NodeResources* latest) {
  // The null test comes first, so a tick without a reading leaves the grower's timers running;
  // passing null to decide would clear them.
  if (fresh != nullptr && grower_.decide(now, fresh)) {
    if (cfg.beat != nullptr) cfg.beat->beat();
    // One 10-second bound covers both the size read and the hot-plug. The alert below uses `ctx`,
    // since `call` is cancelled by then.
    auto [call, cancel] = base::WithTimeout(ctx, kMemoryCallBound);
    const int64_t host_mb = host_mb_ ? host_mb_() : 0;
    int64_t current = 0;
    base::Result<int64_t> grown = growGuestMemory(call, host_mb, size_, add_, &current);
    cancel();
    const bool at_ceiling = !grown && grown.error().Is(kErrMemoryCeiling);
    // Other failures are only logged. A successful growth that stays below the unusual size
    // produces a resolved alert.
    if (grown || at_ceiling) {
      fireAlert(ctx, n, logf,
                memoryAlert(cfg.node, grown ? *grown : current, bootMemoryMB(cfg),
                            memoryCeilingMB(host_mb), at_ceiling));
    }
    if (at_ceiling) {
      logf(
          "memory: the guest needs more memory and is at its ceiling ({} MB): available {} MB, "
          "pressure {:.1f}%",
          current, fresh->mem_available_kb / 1024, fresh->mem_psi_some60);
    } else if (!grown) {
      logf("memory: {}", grown.error());
    } else {
      logf("memory: grew the guest to {} MB: available was {} MB of {}, pressure {:.1f}%", *grown,
           fresh->mem_available_kb / 1024, fresh->mem_total_kb / 1024, fresh->mem_psi_some60);
    }
    return;
  }
  if (latest == nullptr || latest->mem_total_kb <= 0) return;
  if (next_size_check_ && now < *next_size_check_) return;
  // Moved on before the read, so a failed read also waits five minutes for the next try.
  next_size_check_ = now + kSizeCheckEvery;
  auto [call, cancel] = base::WithTimeout(ctx, kMemoryCallBound);
  base::Result<int64_t> size = size_(call);
  cancel();
  // Same threshold as in memoryAlert, so only the resolved alert can result, and the ceiling of 0
  // passed to it is never shown.
  if (size && *size < unusualMB(bootMemoryMB(cfg))) {
    fireAlert(ctx, n, logf, memoryAlert(cfg.node, *size, bootMemoryMB(cfg), 0, false));
  }
}

int64_t addSaturating(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    // Addition overflows only when both operands have the same sign, so the sign of `b` picks the
    // limit: the maximum plus 1 stays at the maximum, the minimum plus -1 at the minimum.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

}  // namespace pelmor::host
