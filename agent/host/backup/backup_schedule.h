// The nightly backup on the serving machine: once in the household's 02:00 hour (or at once when
// kicked) the guest is asked to back every app up into the repository the host serves; later
// ticks collect the report, record the night, raise or resolve the backup alert and publish the
// run's end.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/host/backup/backup_guest.h"
#include "agent/host/backup/backup_offsite.h"
#include "agent/host/core/config.h"
#include "agent/host/core/folder_worker.h"
#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "base/tz/location.h"
#include "shared/dashboard/records.h"
#include "shared/notify/alert.h"

namespace pelmor::platform {
class AccountInfo;
}

namespace pelmor::host {

inline constexpr int kBackupAt = 120;     // 02:00, minutes after the household's midnight
inline constexpr int kBackupWindow = 60;  // up to, not including, 03:00
inline constexpr int kBackupAlertAfter = 2;
// The most a walk of the backup folder, or a look at it, may take inside the loop: a network
// folder that stopped answering must not cost the night's record.
inline constexpr base::Duration kBackupFolderBudget = std::chrono::minutes(2);

inline constexpr std::string_view kBackupWrongKey =
    "the folder holds a backup made with another key -- an earlier install's? Enter that key on "
    "the Backup page to continue it, or choose another folder";

// The state folder's files the guest keeps inside the backup, in this order.
extern const std::vector<std::string> kBackupHostFacts;

// The schedule's state for one run of the observe loop.
struct backupScheduler {
  backupScheduler(tz::Location zone, OffsiteProbe probe, platform::AccountInfo* reader)
      : loc(std::move(zone)), offsite(std::move(probe)), docs(reader) {}

  tz::Location loc;
  std::string done;          // the household date whose window has been dealt with
  base::OffsetTime waiting;  // the start of the run whose report is awaited; zero when none
  offsiteCheck offsite;
  platform::AccountInfo* docs;  // none: Documents is not followed
  folderWorker slow;            // folder walks and looks, bounded

  bool isWaiting() const { return !base::IsZero(waiting.time); }
};

// One tick of the observe loop. `guest` may be null (the guest offers no backup).
void backup(const Config& cfg, const base::Context& ctx, backupRunner* guest,
            backupScheduler& sched, bool serving, base::Time now, notify::Notifier* n,
            const base::Logf& logf);
void collectBackup(const Config& cfg, const base::Context& ctx, backupRunner& guest,
                   backupScheduler& sched, notify::Notifier* n, const base::Logf& logf);
void recordNight(const Config& cfg, const base::Context& ctx, const dashboard::BackupRun& night,
                 notify::Notifier* n, const base::Logf& logf);
// The sentence recorded for a night that failed with `run_error`.
std::string backupFailure(const Config& cfg, const base::Context& ctx, folderWorker& slow,
                          const std::string& run_error);
std::map<std::string, base::Bytes> backupHostFacts(const Config& cfg, const base::Logf& logf);

// Whether `t` lies in the household's backup window of its date. Where the clocks spring forward
// over 02:00 the date has no 02:00 hour; there the window is the hour after the gap.
bool inBackupWindow(const tz::Location& loc, base::Time t);
// Whether the newest night was the window run of `day` (year-month-day).
bool ranTonight(const std::vector<dashboard::BackupRun>& nights, const std::string& day,
                const tz::Location& loc);
std::string sizeWords(int64_t n);

}  // namespace pelmor::host
