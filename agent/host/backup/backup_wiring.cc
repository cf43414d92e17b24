#include "agent/host/backup/backup_wiring.h"

#include "agent/host/apps/app_ops.h"
#include "agent/host/apps/app_restore.h"
#include "agent/host/backup/backup_cells.h"
#include "agent/host/backup/backup_folder.h"
#include "agent/host/backup/backup_folder_choice.h"
#include "agent/host/backup/backup_guest.h"
#include "agent/host/backup/backup_record.h"
#include "agent/host/backup/backup_store.h"
#include "agent/host/machine/guest_spec.h"
#include "base/clock.h"
#include "base/mkdir_all.h"

namespace pelmor::host {

void makeBackupCells(Config& cfg, platform::AccountInfo& docs, const base::Logf& logf) {
  base::Result<std::string> secret = MintBackupStoreSecret();
  if (!secret) {
    logf("backup store: {}", secret.error());
    return;
  }
  cfg.backup = newBackupCells(cfg.backup_dir, std::move(*secret));
  const backupRecord rec = readBackupRecord(cfg);
  if (!rec.documents.empty()) cfg.backup->docs.store(rec.documents);
  refreshDocuments(cfg, docs, logf);
}

void prepareBackupFolder(const Config& cfg, const base::Logf& logf) {
  if (cfg.backup_dir == DefaultBackupDir(cfg.data_folder)) {
    if (base::Status made = base::MkdirAll(cfg.backup_dir, 0700); !made) {
      logf("backup store: {}", made.error());
    }
  }
  if (cfg.backup_dir.empty() || backupStateDir(cfg).empty()) return;
  if (readBackupRecord(cfg).folder == cfg.backup_dir) return;
  if (base::Status s = updateBackupRecord(cfg, [&](backupRecord& r) { r.folder = cfg.backup_dir; });
      !s) {
    logf("backup: could not remember the folder: {}", s.error());
  }
}

void serveBackupFolder(const Config& cfg, const base::Context& ctx, const base::Logf& logf) {
  if (cfg.backup == nullptr) return;
  ServeBackupStore(
      ctx, [cfg] { return backupFolder(cfg); }, [cfg] { return backupCandidateDir(cfg); },
      internal::bareIP(cfg.system_host_cidr), internal::bareIP(cfg.system_cidr),
      cfg.backup->store_secret, logf);
}

void registerBackupKinds(Dispatcher& dsp) {
  dsp.Register("backup-now", [](const DirectiveCall& c) {
    return applyBackupNow(c.cfg, c.ctx, c.d, base::RealClock());
  });
  dsp.Register("backup-folder", [](const DirectiveCall& c) {
    return applyBackupFolder(c.cfg, c.ctx, c.d, c.r.get(), c.logf);
  });
  dsp.Register("backup-list", [](const DirectiveCall& c) {
    auto* lister = dynamic_cast<backupLister*>(c.r.get());
    if (lister == nullptr) return api::Failed(c.d.id, "guest client cannot read the backup");
    return applyBackupList(c.cfg, c.ctx, *lister, c.d);
  });
  dsp.Register("backup-restore", [](const DirectiveCall& c) {
    auto* restorer = dynamic_cast<backupRestorer*>(c.r.get());
    appInstaller* installer = opsOf<appInstaller>(c.r);
    if (restorer == nullptr || installer == nullptr) {
      return api::Failed(c.d.id, "guest client cannot install an app");
    }
    // The night comes back into the app's ring; the app road takes it from there.
    const AppRestoreFn app_restore = [&](const base::Context& ctx, const api::Directive& d) {
      return applyAppRestore(c.cfg, ctx, *installer, c.logf, d);
    };
    return applyBackupRestore(c.cfg, c.ctx, restorer, c.logf, c.d, app_restore);
  });
}

}  // namespace pelmor::host
