/*
 * Turns readings of free space and disk health into alerts, handed to fireAlert with the notifier.
 * Both alerters are driven by repeated observe calls that carry the current time, and each holds
 * the time its next reading is due. Free space is read inside the call; health reports are read in
 * a task, and a later call collects them through a future and judges them. The per-disk error
 * baselines are touched only while judging, not by the task.
 */
#include "agent/host/alerts/disk_alerters.h"

#include <fmt/format.h>

#include <filesystem>

#include "agent/host/core/fire_alert.h"
#include "agent/host/core/size_text.h"

namespace pelmor::host {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

}  // namespace

void diskAlerter::observe(const base::Context& ctx, notify::Notifier* n, const std::string& node,
                          const std::string& disk, base::Time now, const base::Logf& logf) {
  if (disk.empty() || now < next_) return;
  // Set before the reading, so a failed one also waits the full 60 s.
  next_ = now + kDiskReadEvery;
  const std::string dir = diskFolder(disk);
  const int64_t free_mb = read_ ? read_(dir) : 0;
  // Zero or less counts as no reading: the alert is neither opened nor resolved.
  if (free_mb <= 0) return;
  const std::string free = formatSize(free_mb * kMiB);
  // Between this reserve and kDiskClearMB (2560) nothing is sent, so a disk hovering around the
  // limit does not flip the alert back and forth.
  if (free_mb < kHostDiskReserve / kMiB) {
    fireAlert(ctx, n, logf,
              {"disk", std::string(notify::kOpen), std::string(notify::kWarning),
               "Pelmor: this computer is running out of disk space",
               fmt::format("machine {} has {} free on the disk holding its data ({}). Pelmor "
                           "keeps about {} GB free for the computer's own system, so installing "
                           "or updating apps, and the next Pelmor update, will be refused until "
                           "there is more room. Your apps keep running. Free some space on that "
                           "disk.",
                           node, free, dir, kHostDiskReserve / kGiB)});
  } else if (free_mb >= kDiskClearMB) {
    fireAlert(ctx, n, logf,
              {"disk", std::string(notify::kResolved), "", "Pelmor: disk space is back",
               fmt::format("machine {} has {} free again; installs and updates can go ahead.", node,
                           free)});
  }
}

smartAlerter::~smartAlerter() = default;

void smartAlerter::observe(const base::Context& ctx, notify::Notifier* n, const std::string& node,
                           const std::string& disk, base::Time now, const base::Logf& logf) {
  if (got_) {
    // A zero wait only polls. While a reading is pending no second one starts, even if it takes
    // longer than the hour.
    if (got_->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      std::vector<SmartReading> readings = got_->get();
      // get() leaves the future invalid, so it must be dropped before the next call polls it.
      got_.reset();
      judge(ctx, n, node, logf, readings);
    }
    return;
  }
  if (disk.empty() || now < next_) return;
  next_ = now + kSmartReadEvery;
  if (!disks_ || !read_) return;
  base::Result<std::vector<std::string>> devices = disks_(diskFolder(disk));
  if (!devices || devices->empty()) return;
  // Shared, so the promise outlives this call; the task also takes its own copies of the reader
  // and context.
  auto reading = std::make_shared<std::promise<std::vector<SmartReading>>>();
  got_ = reading->get_future();
  tasks_.Go([reading, read = read_, ctx, devices = std::move(*devices)] {
    reading->set_value(read(ctx, devices));
  });
}

void smartAlerter::judge(const base::Context& ctx, notify::Notifier* n, const std::string& node,
                         const base::Logf& logf, const std::vector<SmartReading>& readings) {
  for (const SmartReading& r : readings) {
    // Must come before the baseline: an unread report would store its default 0, and a later count
    // of 8 would look like growth.
    if (!r.read) continue;
    // try_emplace keeps the first count seen. With a first count of 8, another 8 sends nothing and
    // 9 opens a warning "up from 8".
    const int64_t first = base_.try_emplace(r.device, r.errors).first->second;
    const std::string key = "disk-health:" + std::filesystem::path(r.device).filename().string();
    if (r.failing) {
      fireAlert(ctx, n, logf,
                {key, std::string(notify::kOpen), std::string(notify::kCritical),
                 "Pelmor: a disk is failing",
                 fmt::format("disk {} on machine {} reports it is failing ({}). Your data lives "
                             "on it: replace it soon.",
                             r.device, node, r.reason)});
    } else if (r.errors > first) {
      fireAlert(ctx, n, logf,
                {key, std::string(notify::kOpen), std::string(notify::kWarning),
                 "Pelmor: a disk is recording errors",
                 fmt::format("disk {} on machine {} has recorded {} bad sectors or media errors, "
                             "up from {}. A disk whose count keeps growing is wearing out: plan "
                             "to replace it.",
                             r.device, node, r.errors, first)});
    } else if (r.errors == 0) {
      // Only a count of zero resolves; a steady nonzero count leaves the alert as it was.
      fireAlert(ctx, n, logf,
                {key, std::string(notify::kResolved), "", "Pelmor: the disk reports no warnings",
                 fmt::format("disk {} on machine {} reports no warnings in its health report.",
                             r.device, node)});
    }
  }
}

}  // namespace pelmor::host
