// The host's backup history, `backup.json` in the state folder: the folder in use, the one that
// held the repository before, the last nights and where Documents was last seen; and the
// dashboard's backup card built from it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/host/backup/backup_guest.h"
#include "agent/host/core/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "shared/dashboard/records.h"

namespace pelmor::host {

inline constexpr int kBackupNightsKept = 7;
inline constexpr base::Duration kBackupCallTimeout = std::chrono::seconds(5);

struct backupRecord {
  std::string folder;    // the raw setting in use, or the last one in use while the backup is off
  std::string previous;  // a resolved folder that held the repository before the current one
  std::vector<dashboard::BackupRun> nights;  // newest first
  std::string documents;                     // the install user's Documents folder as last read
};
PELMOR_JSON_FIELDS(backupRecord, (folder, "folder", kOmitEmpty), (previous, "previous", kOmitEmpty),
                   (nights, "nights", kOmitEmpty), (documents, "documents", kOmitEmpty));

// The state folder; empty when the assignment cache's setting is.
std::string backupStateDir(const Config& cfg);
// `<state folder>/backup.json`; empty without a state folder.
std::string backupRecordPath(const Config& cfg);
// Never fails: a missing, unreadable or damaged file reads as an empty record.
backupRecord readBackupRecord(const Config& cfg);
// Read, change and write under one lock, so that the loop and an act updating at once lose
// nothing. The file is written atomically, 0600 in a 0700 folder.
base::Status updateBackupRecord(const Config& cfg,
                                const std::function<void(backupRecord&)>& change);

// The card without the schedule's fields.
dashboard::Backup backupView(const Config& cfg);

// What the schedule adds to the card.
struct backupScheduleView {
  std::string offsite_in;
  bool offsite_synced = false;
  base::OffsetTime running;  // zero when no run is awaited
};

// Sends the card when it differs from `last` (the text last sent in this pass of the loop);
// `last` changes only on a successful send.
void pushBackupView(const Config& cfg, const base::Context& ctx, backupViewGuest* guest,
                    const backupScheduleView* schedule, std::string& last, const base::Logf& logf);

}  // namespace pelmor::host
