// The backup's page model: the guest's backup record, the recovery key and its "saved" marker,
// and what this dashboard asked of the host.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "dashboard/app.h"
#include "dashboard/asked.h"
#include "dashboard/page_set.h"
#include "shared/dashboard/records.h"

namespace pelmor::dashboard {

struct BackupView {
  std::string folder;
  bool on = false;
  std::string previous;
  std::string key;
  bool key_saved = false;
  std::string last_when, last_size, last_error, last_ago;
  bool last_failed = false;
  bool wrong_key = false;
  std::string held;
  std::string offsite_in;
  bool offsite_synced = false;
  bool offsite_unknown = false;
  std::string running;  // "HH:MM" the run in progress (or the one asked) began
  std::string run_ended;
  bool run_failed = false;
  bool moving = false;
  std::string asked;
  std::vector<BackupRun> nights;  // for the backups card
};

// backup.json read and decoded, or nothing.
std::optional<Backup> ReadBackup(const App& app);

std::optional<BackupView> BackupState(App& app);

// Forgets the "back up now" once the page model tells its ending.
void SayRunEnded(App& app, const std::optional<BackupView>& view);

// Records the result of a backup request for the "Not done" line.
void RecordAsked(App& app, const Asked& asked);

// Waits, up to the app's view wait, for the backup record to satisfy `holds`; never fails.
void AwaitBackupView(App& app, const base::Context& ctx,
                     const std::function<bool(const BackupView&)>& holds);

// The model's `Backup` member and the home page's `KeyStep`.
void AddBackupView(PageData& data, const std::optional<BackupView>& view);

}  // namespace pelmor::dashboard
