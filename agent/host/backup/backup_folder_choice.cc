#include "agent/host/backup/backup_folder_choice.h"

#include <fmt/format.h>

#include "agent/host/backup/backup_cells.h"
#include "agent/host/backup/backup_directives.h"
#include "agent/host/backup/backup_folder.h"
#include "agent/host/backup/backup_guest.h"
#include "agent/host/backup/backup_record.h"
#include "agent/host/backup/backup_settings.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"

namespace pelmor::host {
namespace {

constexpr std::string_view kWrongKey = "wrong password or no key found";

api::DirectiveOutcome setting(const Config& cfg, const base::Context& ctx, const std::string& id,
                              GuestReader* r, const std::string& key, const std::string& value,
                              const base::Logf& logf) {
  const api::Directive nested{id, "config-set",
                              base::EncodeJson(api::ConfigSetting{key, value}).value_or("")};
  return applyBackupSetting(cfg, ctx, nested, r, logf).first;
}

// Reads the proposed folder's list of backups through the store's candidate path into `check`;
// a failed outcome when it cannot.
std::optional<api::DirectiveOutcome> readCandidate(const Config& cfg, const base::Context& ctx,
                                                   const api::Directive& d, GuestReader* r,
                                                   dashboard::BackupFolderCheck& check) {
  auto* lister = dynamic_cast<backupLister*>(r);
  if (lister == nullptr || !lister->SupportsBackupList()) {
    return api::Failed(d.id, "this VM is too old to read a backup folder; update the VM first");
  }
  if (privateLinkAddress(cfg).empty()) {
    return api::Failed(d.id, "this machine serves no backup folder to read");
  }
  if (!cfg.backup->candidate.storeIfEmpty(check.folder)) {
    return api::Failed(d.id, "another folder is being read; try again in a moment");
  }
  auto [call, cancel] = base::WithTimeout(ctx, kBackupListTimeout);
  base::Result<std::vector<dashboard::BackupListing>> list =
      lister->DataBackupList(call, backupRepositoryURL(cfg, true), cfg.flock_id);
  cancel();
  cfg.backup->candidate.clear();
  if (!list) {
    if (list.error().message().find(kWrongKey) == std::string::npos) {
      return api::Failed(
          d.id, fmt::format("the backups in {} could not be read: {}", check.folder, list.error()));
    }
    check.other_key = true;
    return std::nullopt;
  }
  for (const dashboard::BackupListing& l : *list) {
    if (!l.own) {
      ++check.earlier;
      continue;
    }
    ++check.own;
    if (!check.newest || l.at.time > check.newest->time) check.newest = l.at;
  }
  return std::nullopt;
}

// Back to the folder in use before the switch, after a failed adoption. That folder was in use a
// moment ago, so it is not tested again: a network drive that just went away must not keep the
// backup in the folder the household did not get.
api::DirectiveOutcome goBack(const Config& cfg, const api::Directive& d, const std::string& raw_now,
                             const std::string& folder, const backupRecord& before,
                             const std::string& why, const base::Logf& logf) {
  api::DirectiveOutcome back = applyBackupDir(cfg, d, raw_now, false, logf);
  if (back.state != api::kStateDone) {
    logf("backup: could not go back to {} after the adoption failed: {}", base::Quote(raw_now),
         back.detail);
    return api::Failed(
        d.id, fmt::format("the adoption failed ({}) and the backup could not be moved back: it "
                          "now goes into {}",
                          why, folder));
  }
  base::Status restored = updateBackupRecord(cfg, [&](backupRecord& r) {
    r.folder = before.folder;
    r.previous = before.previous;
  });
  if (!restored) logf("backup: could not restore the folder record: {}", restored.error());
  return api::Failed(d.id, "the folder was not changed: " + why);
}

}  // namespace

api::DirectiveOutcome applyBackupFolder(const Config& cfg, const base::Context& ctx,
                                        const api::Directive& d, GuestReader* r,
                                        const base::Logf& logf) {
  base::Result<api::BackupFolder> ask = base::DecodeJson<api::BackupFolder>(d.payload);
  if (!ask || ask->folder.empty()) return api::Failed(d.id, "the payload does not name a folder");
  if (cfg.backup == nullptr || backupStateDir(cfg).empty()) {
    return api::Failed(d.id, "this machine keeps no backup settings");
  }
  const std::string raw_now = rawBackupSetting(cfg);
  const std::string cur = backupFolder(cfg);
  if (ask->folder == cur) {
    return api::Failed(d.id, fmt::format("backups are already stored in {}", cur));
  }
  if (base::Status ok = checkBackupFolder(ask->folder); !ok) {
    return api::Failed(d.id, ok.error().message());
  }
  dashboard::BackupFolderCheck check;
  check.folder = ask->folder;
  check.empty = !isResticRepository(ask->folder);
  const std::string previous =
      !cur.empty() ? cur : resolveBackupDir(cfg, readBackupRecord(cfg).folder);
  if (!previous.empty() && isResticRepository(previous)) check.previous = previous;
  if (!check.empty) {
    if (auto refused = readCandidate(cfg, ctx, d, r, check)) return *refused;
  }
  if (!ask->confirm) {
    base::Result<std::string> text = base::EncodeJson(check);
    if (!text) return api::Failed(d.id, text.error().message());
    return api::Done(d.id, *text);
  }
  const std::string key(base::TrimSpace(ask->key));
  if (check.other_key && key.empty()) {
    return api::Failed(d.id, fmt::format("{} holds backups made with another key: enter that key "
                                         "to continue them here",
                                         ask->folder));
  }
  const backupRecord before = readBackupRecord(cfg);
  api::DirectiveOutcome moved = setting(cfg, ctx, d.id, r, "backup-dir", ask->folder, logf);
  if (moved.state != api::kStateDone) return moved;
  if (!check.other_key) {
    return api::Done(d.id, fmt::format("backups are now stored in {}", ask->folder));
  }
  api::DirectiveOutcome adopted = setting(cfg, ctx, d.id, r, "backup-adopt", key, logf);
  if (adopted.state == api::kStateDone) {
    return api::Done(
        d.id, fmt::format("backups are now stored in {}, continuing the ones there", ask->folder));
  }
  return goBack(cfg, d, raw_now, ask->folder, before, adopted.detail, logf);
}

}  // namespace pelmor::host
