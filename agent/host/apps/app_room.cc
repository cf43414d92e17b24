/*
 * Decides whether an app fits, tries to make room when it does not, and words the refusal when
 * that fails. Both checks add up their needs without overflow and then grow the guest through the
 * operations that appMachineOf supplies. A refusal takes a known limit, such as the memory
 * ceiling, a full host disk or too little free space. A reading or growth that fails for other
 * reasons is logged and does not block the app by itself.
 */
#include "agent/host/apps/app_room.h"

#include <fmt/format.h>

#include <cstdio>
#include <limits>

#include "agent/platform/guest.h"
#include "agent/reportcard/readers.h"

namespace pelmor::host {
namespace {

// printf's rounding (half to even on the exact binary value), as the household's figures have
// always read.
std::string fixed(double value, int decimals, const char* unit) {
  // The largest int64 comes out as "9223372036.85 GB", 16 characters, so the buffer has ample
  // room.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f %s", decimals, value, unit);
  return buf;
}

}  // namespace

appMachine appMachineOf(const Config& cfg) {
  if (cfg.app_machine) return *cfg.app_machine;
  // The path is copied into the lambdas so that they do not depend on cfg staying alive, and each
  // call builds its own Guest from it.
  const std::string qmp = cfg.qmp_sock;
  return appMachine{
      .size =
          [qmp](const base::Context& ctx) {
            return platform::Guest({}, qmp, {}, nullptr).MemoryMB(ctx);
          },
      .add =
          [qmp](const base::Context& ctx) {
            return platform::Guest({}, qmp, {}, nullptr).AddMemory(ctx);
          },
      .host_mb = reportcard::MemTotalMB,
      .resize =
          [qmp](const base::Context& ctx, int64_t size) {
            return platform::Guest({}, qmp, {}, nullptr).ResizeStateDisk(ctx, size);
          },
      .host_free_mb = reportcard::DiskFreeMB,
  };
}

std::string gb(int64_t n) {
  // The unit is chosen before rounding, so 999,999,999 still reads "1000 MB". Negative counts fall
  // through to plain bytes.
  if (n >= 1'000'000'000) return fixed(static_cast<double>(n) / 1e9, 2, "GB");
  if (n < 1'000'000) return fmt::format("{} bytes", n);
  return fixed(static_cast<double>(n) / 1e6, 0, "MB");
}

std::string memoryFor(const Config& cfg, const base::Context& ctx, const base::Logf& logf,
                      const manifest::Manifest& m) {
  int64_t need = addSaturating(m.min_memory_mb, kGuestSystemMB);
  // An installed app with the same name is being replaced, so its old figure is left out and the
  // new one counts alone.
  for (const AppSpec& app : cfg.apps) {
    if (app.name != m.name) need = addSaturating(need, app.min_memory_mb);
  }
  // A need equal to the configured memory fits, and the machine is then not asked anything.
  if (cfg.memory_mb >= need) return "";
  const appMachine machine = appMachineOf(cfg);
  const int64_t host_mb = machine.host_mb ? machine.host_mb() : 0;
  base::Status grown = growGuestMemoryTo(ctx, need, host_mb, machine.size, machine.add);
  if (!grown && grown.error().Is(kErrMemoryCeiling)) {
    return fmt::format(
        "not enough memory on this machine: {} needs the VM to hold {} MB and this host can give "
        "it at most {} MB (keeping {} MB for itself)",
        m.name, need, memoryCeilingMB(host_mb), kHostMemoryReserveMB);
  }
  if (!grown) {
    logf("app install {}: cannot size the guest's memory ({}); installing unmeasured", m.name,
         grown.error().message());
  }
  return "";
}

std::string roomForPull(const Config& cfg, const base::Context& ctx, appInstaller& g,
                        const base::Logf& logf, const manifest::Manifest& m) {
  // Without an installed size or a guest that can report its free space there is nothing to
  // compare, so the pull goes ahead.
  if (m.installed_size == 0 || !g.SupportsStorageFree()) return "";
  // The download and the installed app are counted side by side, plus the headroom: 250 MB, 100 MB
  // and 1 GiB make 1,423,741,824 bytes.
  const int64_t need = addSaturating(addSaturating(m.installed_size, m.size), kStorageHeadroom);
  // A need past any disk is no room; growing toward it would only overflow.
  const bool saturated = need == kSaturated;
  if (!saturated && !cfg.state_disk.empty() && g.SupportsStorageGrow()) {
    const appMachine machine = appMachineOf(cfg);
    base::Status grown =
        growStateDisk(cfg, ctx, g, machine.resize, need, machine.host_free_mb, logf);
    // A full host disk refuses at once; after other growth errors the measurement below still
    // decides.
    if (!grown && grown.error().Is(kErrHostDiskFull)) {
      return fmt::format("cannot fetch {}: {}", m.name, grown.error().message());
    }
    if (!grown) logf("{}: growing the guest's disk: {}", m.name, grown.error().message());
  }
  // Measured after the growth, so that space just added counts.
  base::Result<stateGrower::Room> room = g.StorageFree(ctx);
  if (!room && !saturated) {
    logf("{}: cannot measure the image store ({}); going ahead unmeasured", m.name,
         room.error().message());
    return "";
  }
  // Only a saturated need gets here without a reading; it is refused anyway, with zeros in the
  // sentence.
  const stateGrower::Room have = room ? *room : stateGrower::Room{};
  if (saturated || have.free < need) {
    return fmt::format(
        "not enough space on the node: {} needs {} installed and {} more while it downloads, and "
        "the image store has {} free of {} (keeping {} for the system)",
        m.name, gb(m.installed_size), gb(m.size), gb(have.free), gb(have.total),
        gb(kStorageHeadroom));
  }
  return "";
}

}  // namespace pelmor::host
