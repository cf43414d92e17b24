/*
 * Keeps the backup history in one JSON file and builds the dashboard card from it. Changes pass
 * through updateBackupRecord, which reads, edits and replaces the file under a lock; plain readers
 * take no lock and rely on the file being replaced atomically. The card joins that record with the
 * live values in `cfg.backup` and the schedule's fields, and goes to the guest only when its
 * encoded text has changed.
 */
#include "agent/host/backup/backup_record.h"

#include <mutex>

#include "agent/host/backup/backup_cells.h"
#include "agent/host/backup/backup_folder.h"
#include "base/read_file.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::host {
namespace {

// One record per agent; the loop and the acts both write it. A process-wide lock is the
// simplest that serializes every writer, whichever copy of the configuration it holds.
std::mutex& recordMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string backupStateDir(const Config& cfg) {
  return cfg.assignment_cache.empty() ? std::string() : cfg.StateDir();
}

std::string backupRecordPath(const Config& cfg) {
  const std::string dir = backupStateDir(cfg);
  // Checked before the join, which would otherwise still make a path out of the bare file name.
  if (dir.empty()) return {};
  return cfg.data_folder.Join({dir, "backup.json"});
}

// Takes no lock and has to stay so: updateBackupRecord calls it with the mutex held, and that
// mutex is not recursive.
backupRecord readBackupRecord(const Config& cfg) {
  const std::string path = backupRecordPath(cfg);
  if (path.empty()) return {};
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) return {};
  // One bad value discards the whole record: a night with an unreadable date loses the folder too.
  base::Result<backupRecord> rec = base::DecodeJson<backupRecord>(*text);
  if (!rec) return {};
  return std::move(*rec);
}

base::Status updateBackupRecord(const Config& cfg,
                                const std::function<void(backupRecord&)>& change) {
  const std::string path = backupRecordPath(cfg);
  if (path.empty()) return base::Fail(base::Error("no state directory"));
  std::lock_guard lock(recordMutex());
  // Read inside the lock, so the change builds on the last write. `change` runs under it as well
  // and must not call updateBackupRecord itself.
  backupRecord rec = readBackupRecord(cfg);
  change(rec);
  base::Result<std::string> text = base::EncodeJson(rec);
  if (!text) return base::Fail(text.error());
  return atomicfile::Write(path, *text, 0600, 0700);
}

dashboard::Backup backupView(const Config& cfg) {
  const backupRecord rec = readBackupRecord(cfg);
  dashboard::Backup v;
  const std::string live = backupFolder(cfg);
  v.on = !live.empty();
  v.folder = live;
  if (!v.on) {
    // While the backup is off, the remembered raw setting is resolved afresh: "%DOCUMENTS%/Pelmor"
    // becomes a path under the current Documents folder. If that gives nothing, the default folder
    // is shown.
    v.folder = resolveBackupDir(cfg, rec.folder);
    if (v.folder.empty()) v.folder = DefaultBackupDir(cfg.data_folder);
  }
  v.previous = rec.previous;
  v.nights = rec.nights;
  return v;
}

void pushBackupView(const Config& cfg, const base::Context& ctx, backupViewGuest* guest,
                    const backupScheduleView* schedule, std::string& last, const base::Logf& logf) {
  if (guest == nullptr || !guest->SupportsDashboardBackup() || backupStateDir(cfg).empty()) return;
  dashboard::Backup v = backupView(cfg);
  v.offsite_unknown = false;
  if (schedule != nullptr) {
    v.offsite_in = schedule->offsite_in;
    v.offsite_synced = schedule->offsite_synced;
    if (schedule->running.time != base::kZeroTime) v.running = schedule->running;
  }
  if (cfg.backup != nullptr) {
    if (auto end = cfg.backup->ended.load()) v.ended = *end;
  }
  base::Result<std::string> text = base::EncodeJson(v);
  // Compared once all fields are set, so a change in any encoded one causes a send.
  if (!text || *text == last) return;
  auto [call, cancel] = base::WithTimeout(ctx, kBackupCallTimeout);
  base::Status sent = guest->DashboardBackup(call, v);
  cancel();
  if (!sent) {
    logf("backup: dashboard copy: {}", sent.error());
    return;
  }
  last = std::move(*text);
}

}  // namespace pelmor::host
