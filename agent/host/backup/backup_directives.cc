/*
 * Carries out the household's three backup orders and answers each with an outcome under the
 * directive's own id. Listing and restoring first check that the VM supports the call and that a
 * folder and a private address are set, then hand the guest the repository's address. A restore
 * has two halves: the guest copies the night into the ring, and the ordinary app restore takes it
 * from there. A backup asked for now does not call the guest: it sets `kick` in the shared cells
 * and watches `ended`, which the backup's own loop fills in.
 */
#include "agent/host/backup/backup_directives.h"

#include <fmt/format.h>

#include "agent/host/backup/backup_cells.h"
#include "agent/host/backup/backup_folder.h"
#include "agent/host/core/beat.h"
#include "base/json.h"
#include "shared/api/directive.h"
#include "shared/manifest/manifest.h"

namespace pelmor::host {
namespace {

constexpr base::Duration kBackupNowPoll = std::chrono::seconds(1);

// Both parts are needed: an empty folder means the backup is off, and without the private address
// there is no repository URL to give the guest.
bool backupServed(const Config& cfg) {
  return !backupFolder(cfg).empty() && !privateLinkAddress(cfg).empty();
}

}  // namespace

// The length is tested first, so "abcdef1" with seven digits fails and "abcdef12" passes. As only
// digits and a to f get through, a value can't be taken for an option or a path by what runs in
// the guest.
bool isBackupSnapshot(std::string_view snapshot) {
  if (snapshot == "latest") return true;
  if (snapshot.size() < 8 || snapshot.size() > 64) return false;
  for (char c : snapshot) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

api::DirectiveOutcome applyBackupList(const Config& cfg, const base::Context& ctx,
                                      backupLister& guest, const api::Directive& d) {
  if (!guest.SupportsBackupList()) {
    return api::Failed(d.id, "this VM is too old to list the backup; update the VM first");
  }
  if (!backupServed(cfg)) {
    return api::Failed(
        d.id, "the backup is turned off on this machine, so there is no repository to list");
  }
  // Before the first backup the folder is no repository yet. That is an empty list and not an
  // error, and the guest is not asked.
  if (!isResticRepository(backupFolder(cfg))) return api::Done(d.id, "[]");
  auto [call, cancel] = base::WithTimeout(ctx, kBackupListTimeout);
  base::Result<std::vector<dashboard::BackupListing>> list =
      guest.DataBackupList(call, backupRepositoryURL(cfg, false), cfg.flock_id);
  cancel();
  if (!list) return api::Failed(d.id, fmt::format("read the backup: {}", list.error()));
  base::Result<std::string> text = base::EncodeJson(*list);
  if (!text) return api::Failed(d.id, text.error().message());
  return api::Done(d.id, *text);
}

api::DirectiveOutcome applyBackupRestore(const Config& cfg, const base::Context& ctx,
                                         backupRestorer* guest, const base::Logf& logf,
                                         const api::Directive& d, const AppRestoreFn& app_restore) {
  base::Result<api::BackupRestore> ask = base::DecodeJson<api::BackupRestore>(d.payload);
  // The default has to be filled in before the check below, which refuses an empty night. A failed
  // decode has no value to fill.
  if (ask && ask->snapshot.empty()) ask->snapshot = "latest";
  // Both go to the guest as they were typed: only an app's name and a night's form pass.
  if (!ask || ask->app.empty() || !manifest::ValidName(ask->app) ||
      !isBackupSnapshot(ask->snapshot)) {
    return api::Failed(d.id, "the payload does not name an app and a night");
  }
  // A missing guest gets the same answer as one without the call.
  if (guest == nullptr || !guest->SupportsBackupRestore()) {
    return api::Failed(d.id, "this VM is too old to restore from the backup; update the VM first");
  }
  if (!backupServed(cfg)) {
    return api::Failed(
        d.id,
        "the backup is turned off on this machine, so there is no repository to restore from");
  }
  auto [call, cancel] = budget(cfg.beat, ctx, kBackupRestoreBudget);
  base::Result<std::string> member =
      guest->DataBackupRestore(call, backupRepositoryURL(cfg, false), ask->snapshot, ask->app);
  cancel();
  // Returning here, before `app_restore` runs, is what makes "nothing was changed" true for the
  // app's data.
  if (!member) {
    return api::Failed(d.id, fmt::format("read {}'s copy from the backup (nothing was changed): {}",
                                         ask->app, member.error()));
  }
  logf("backup restore {}: night {} is in the ring as {}; restoring it", ask->app, ask->snapshot,
       *member);
  // The original id is kept, so the outcome of the second half answers the household's directive.
  // It gets `ctx` because `call` is already cancelled.
  return app_restore(ctx, api::Directive{d.id, "app-restore", *member});
}

api::DirectiveOutcome applyBackupNow(const Config& cfg, const base::Context& ctx,
                                     const api::Directive& d, base::Clock& clock) {
  if (cfg.backup == nullptr) return api::Failed(d.id, "this agent has no backup scheduler");
  if (backupFolder(cfg).empty()) {
    return api::Failed(d.id,
                       "the nightly backup is turned off on this machine; turn it on from the "
                       "Backup page first");
  }
  // Taken before the kick. Read afterwards, it could be later than the start of the run the kick
  // set off, and that run's end would be passed over below.
  const base::Time t0 = clock.Now();
  cfg.backup->kick = true;
  if (d.payload == "start") return api::Done(d.id, "a backup starts now");
  const base::Time give_up = t0 + kBackupNowBudget;
  while (clock.Now() < give_up && !ctx.Done()) {
    // The start time decides, not the end: a run already under way when this was asked began
    // before t0 and does not count. The record is null until a first run has ended.
    if (auto end = cfg.backup->ended.load(); end != nullptr && end->started.time >= t0) {
      return end->failed ? api::Failed(d.id, end->detail) : api::Done(d.id, end->detail);
    }
    clock.Sleep(ctx, kBackupNowPoll);
  }
  // Also the answer when `ctx` ends early. The kick is not taken back, so the backup may still
  // run.
  return api::Failed(d.id,
                     "the backup has not ended yet; the Backup page, or `pelmor logs`, says how it "
                     "ends");
}

}  // namespace pelmor::host
