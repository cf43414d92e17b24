// Watches the PC's disks: free space on the volume holding the state disk, and the health of
// the disks holding the data disk.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/host/machine/guest_disks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task_group.h"
#include "base/time.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

inline constexpr base::Duration kDiskReadEvery = std::chrono::seconds(60);
inline constexpr int64_t kDiskClearMB = 2560;
inline constexpr base::Duration kSmartReadEvery = std::chrono::hours(1);

class diskAlerter {
 public:
  explicit diskAlerter(FreeMBReader read) : read_(std::move(read)) {}
  void observe(const base::Context& ctx, notify::Notifier* n, const std::string& node,
               const std::string& disk, base::Time now, const base::Logf& logf);

 private:
  FreeMBReader read_;
  base::Time next_{};
};

// One disk's health report.
struct SmartReading {
  std::string device;  // "/dev/sda"
  bool read = false;   // false: the report could not be read, and counts for nothing
  bool failing = false;
  std::string reason;  // why it counts as failing
  int64_t errors = 0;  // bad sectors and media errors recorded
};

class smartAlerter {
 public:
  // The devices holding a folder (none on a platform that cannot tell), and their reports.
  using DiskLister = std::function<base::Result<std::vector<std::string>>(const std::string& dir)>;
  using HealthReader = std::function<std::vector<SmartReading>(
      const base::Context& ctx, const std::vector<std::string>& devices)>;

  smartAlerter(DiskLister disks, HealthReader read)
      : disks_(std::move(disks)), read_(std::move(read)) {}
  ~smartAlerter();

  // Starts a reading in a task of its own when one is due, and judges one that has arrived;
  // never waits for the disks.
  void observe(const base::Context& ctx, notify::Notifier* n, const std::string& node,
               const std::string& disk, base::Time now, const base::Logf& logf);
  void judge(const base::Context& ctx, notify::Notifier* n, const std::string& node,
             const base::Logf& logf, const std::vector<SmartReading>& readings);

 private:
  DiskLister disks_;
  HealthReader read_;
  base::Time next_{};
  std::optional<std::future<std::vector<SmartReading>>> got_;
  std::map<std::string, int64_t> base_;
  base::TaskGroup tasks_;
};

}  // namespace pelmor::host
