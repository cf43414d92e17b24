#include "agent/host/backup/backup_settings.h"

#include <fmt/format.h>

#include "agent/host/alerts/config_set.h"
#include "agent/host/backup/backup_cells.h"
#include "agent/host/backup/backup_folder.h"
#include "agent/host/backup/backup_guest.h"
#include "agent/host/backup/backup_record.h"
#include "agent/host/core/beat.h"
#include "base/json.h"
#include "base/mkdir_all.h"

namespace pelmor::host {
namespace {

// The key the household typed must never travel on in a sentence, whatever the guest's error
// quotes back.
std::string withoutKey(std::string text, const std::string& key) {
  if (key.empty()) return text;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), "<key>");
  }
  return text;
}

api::DirectiveOutcome keySaved(const base::Context& ctx, const api::Directive& d,
                               const api::ConfigSetting& s, backupKeeper* guest,
                               const base::Logf& logf) {
  if (s.value != "yes") return api::Failed(d.id, fmt::format("{} takes \"yes\"", s.key));
  if (guest == nullptr) return api::Failed(d.id, "no VM on this machine to record it on");
  auto [call, cancel] = base::WithTimeout(ctx, kBackupCallTimeout);
  base::Status saved = guest->DataBackupKey(call, true);
  cancel();
  if (!saved) return api::Failed(d.id, fmt::format("could not record it: {}", saved.error()));
  logf("backup: the household has saved the recovery key");
  return api::Done(d.id, "noted: the recovery key is saved");
}

api::DirectiveOutcome adopt(const Config& cfg, const base::Context& ctx, const api::Directive& d,
                            const std::string& key, backupKeeper* guest, const base::Logf& logf) {
  if (guest == nullptr || !guest->SupportsBackupAdopt()) {
    return api::Failed(d.id, "this VM cannot adopt a backup; update the VM first");
  }
  const std::string folder = backupFolder(cfg);
  if (folder.empty() || privateLinkAddress(cfg).empty()) {
    return api::Failed(
        d.id,
        "the nightly backup is off: turn it on, into the folder that holds the backup, first");
  }
  if (!isResticRepository(folder)) {
    return api::Failed(d.id, fmt::format("{} holds no backup to adopt", folder));
  }
  auto [call, cancel] = budget(cfg.beat, ctx, kConfigSetBudget);
  base::Status adopted = guest->DataBackupAdopt(call, backupRepositoryURL(cfg, false), key);
  cancel();
  if (!adopted) {
    return api::Failed(d.id, withoutKey(fmt::format("not adopted: {}", adopted.error()), key));
  }
  cfg.backup->kick = true;
  logf("backup: adopted the backup in {}; a run starts now", folder);
  return api::Done(
      d.id,
      fmt::format("the backup in {} is now this household's; tonight's copy is being made now",
                  folder));
}

}  // namespace

std::string backupState(const std::string& folder) {
  return folder.empty() ? "off" : "on, into " + folder;
}

api::DirectiveOutcome applyBackupDir(const Config& cfg, const api::Directive& d,
                                     const std::string& value, bool check, const base::Logf& logf) {
  const std::string raw_now = rawBackupSetting(cfg);
  const std::string cur = backupFolder(cfg);
  const std::string last = readBackupRecord(cfg).folder;
  std::string want = value;
  if (!want.empty() && resolveBackupDir(cfg, last) == want) want = last;
  const std::string want_dir = resolveBackupDir(cfg, want);
  if (!want.empty()) {
    if (want == DefaultBackupDir(cfg.data_folder)) {
      if (base::Status made = base::MkdirAll(want, 0700); !made) {
        return api::Failed(d.id, made.error().message());
      }
    } else if (check) {
      // Whatever will be served is examined, the folder in the record and the one in use too: a
      // guest's setting naming them must not pass a folder that is no longer a person's.
      if (base::Status ok = checkBackupFolder(want_dir); !ok) {
        return api::Failed(d.id, ok.error().message());
      }
    }
  }
  if (want == raw_now) {
    return api::Done(d.id,
                     fmt::format("the backup is already {}; nothing changed", backupState(cur)));
  }
  const std::string file = configFilePath(cfg);
  if (base::Status s = setConfigKey(file, "BACKUP_DIR", want, false); !s) {
    return api::Failed(d.id, fmt::format("could not record it in {}: {}", file, s.error()));
  }
  base::Status remembered = updateBackupRecord(cfg, [&](backupRecord& r) {
    if (want.empty()) {
      if (!raw_now.empty()) r.folder = raw_now;
      return;
    }
    const std::string before = resolveBackupDir(cfg, r.folder.empty() ? raw_now : r.folder);
    if (!before.empty() && before != want_dir && isResticRepository(before)) r.previous = before;
    r.folder = want;
  });
  if (!remembered) logf("backup: could not remember the folder: {}", remembered.error());
  cfg.backup->live.store(want);
  logf("backup: {} -> {}, recorded in {}", backupState(cur), backupState(want_dir), file);
  return api::Done(d.id, fmt::format("the nightly backup is now {}", backupState(want_dir)));
}

std::pair<api::DirectiveOutcome, bool> applyBackupSetting(const Config& cfg,
                                                          const base::Context& ctx,
                                                          const api::Directive& d, GuestReader* r,
                                                          const base::Logf& logf) {
  base::Result<api::ConfigSetting> s = base::DecodeJson<api::ConfigSetting>(d.payload);
  if (!s || (s->key != "backup-dir" && s->key != "backup-key-saved" && s->key != "backup-adopt")) {
    return {api::DirectiveOutcome{}, false};
  }
  if (cfg.backup == nullptr || backupStateDir(cfg).empty()) {
    return {api::Failed(d.id, "this machine keeps no backup settings"), true};
  }
  auto* keeper = dynamic_cast<backupKeeper*>(r);
  if (s->key == "backup-key-saved") return {keySaved(ctx, d, *s, keeper, logf), true};
  if (s->key == "backup-adopt") return {adopt(cfg, ctx, d, s->value, keeper, logf), true};
  return {applyBackupDir(cfg, d, s->value, true, logf), true};
}

}  // namespace pelmor::host
