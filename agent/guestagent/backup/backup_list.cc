/*
 * Lists a restic repository's data snapshots and the apps inside each. listBackups opens the
 * repository, reads the snapshot list as JSON, sorts it, and then dumps each data snapshot's
 * members folder as a tar, which backupApps reduces to names, versions and times. Failing to open
 * the repository or read the list ends the call with an error, while a failed dump costs only that
 * night's apps.
 */
#include "agent/guestagent/backup/backup_list.h"

#include <algorithm>
#include <memory>

#include "agent/guestagent/backup/backup_run.h"
#include "agent/guestagent/backup/backup_secrets.h"
#include "agent/guestagent/client/records_backup.h"
#include "agent/guestagent/core/paths.h"
#include "base/quote.h"
#include "base/tar_files.h"
#include "shared/manifest/manifest.h"
#include "shared/manifest/snapshot.h"

namespace pelmor::guestagent::internal {
namespace {

constexpr size_t kSidecarCap = 1 << 20;

struct SnapshotSummary {
  int64_t data_added = 0;
  int64_t total_bytes_processed = 0;
};
PELMOR_JSON_FIELDS(SnapshotSummary, (data_added, "data_added"),
                   (total_bytes_processed, "total_bytes_processed"));

// One entry of `restic snapshots --json`; other keys are ignored.
struct Snapshot {
  std::string id;
  base::OffsetTime time;
  std::string hostname;
  std::vector<std::string> tags;
  // Optional because a snapshot may come without one; its added and total sizes are then listed as
  // 0.
  std::optional<SnapshotSummary> summary;
};
PELMOR_JSON_FIELDS(Snapshot, (id, "id"), (time, "time"), (hostname, "hostname"), (tags, "tags"),
                   (summary, "summary"));

}  // namespace

std::vector<dashboard::BackupApp> backupApps(std::string_view archive) {
  std::vector<dashboard::BackupApp> apps;
  for (const base::TarFile& file : base::TarFiles(archive, kSidecarCap)) {
    if (!file.name.ends_with(".json")) continue;
    base::Result<manifest::SnapshotMeta> meta =
        base::DecodeJson<manifest::SnapshotMeta>(file.content);
    // The file name must match the app it describes: `members/notes.json` counts only when its
    // content names `notes`. A sidecar that does not decode, or has an empty manifest, is passed
    // over without ending the loop.
    if (!meta || LastElement(file.name) != meta->app + ".json" || meta->manifest.empty()) continue;
    dashboard::BackupApp app{.name = meta->app, .version = "", .taken_at = {meta->taken_at, 0}};
    // A manifest that does not parse still leaves the app in the list, with an empty version.
    if (base::Result<manifest::Parsed> parsed = manifest::Parse(meta->manifest)) {
      app.version = parsed->manifest.version;
    }
    apps.push_back(std::move(app));
  }
  // Sorted by name; the stable sort keeps entries of equal name in archive order.
  std::ranges::stable_sort(apps, {}, &dashboard::BackupApp::name);
  return apps;
}

base::Result<std::vector<dashboard::BackupListing>> listBackups(const base::Context& ctx,
                                                                Executor& executor,
                                                                const std::string& repository,
                                                                const std::string& group,
                                                                const base::Logf& log) {
  // The URL is checked before anything is opened, so a refused one never reaches restic.
  if (base::Status rest = CheckRestURL(repository); !rest) return base::Fail(rest.error());
  base::Result<OpenedRepository> opened = OpenRepository(ctx, executor, repository, log);
  if (!opened) return base::Fail(opened.error());
  // These refer into `opened`, which must stay alive until the last dump below.
  const std::string& repo = opened->repository;
  const std::string& password = opened->password;

  // Standard output alone: a retry warning on standard error must not spoil what is parsed.
  ResticResult listed =
      runResticOutput(ctx, executor, repo, password, {"--no-lock", "snapshots", "--json"});
  if (!listed.status) return base::Fail(listed.status.error());
  base::Result<std::vector<Snapshot>> snapshots =
      base::DecodeJson<std::vector<Snapshot>>(listed.output);
  if (!snapshots) {
    return base::Fail(base::Wrapf(snapshots.error(), "restic's snapshot list does not parse"));
  }
  // Compares the time points and not the offsets they were written with; snapshots of the same
  // instant keep restic's order.
  std::ranges::stable_sort(
      *snapshots, [](const Snapshot& a, const Snapshot& b) { return a.time.time > b.time.time; });

  std::vector<dashboard::BackupListing> nights;
  for (const Snapshot& snapshot : *snapshots) {
    // Only snapshots tagged `data` are nights; skipping the others here also spares them a dump.
    if (std::ranges::find(snapshot.tags, "data") == snapshot.tags.end()) continue;
    dashboard::BackupListing night{
        .id = snapshot.id,
        .at = snapshot.time,
        .own = snapshot.hostname == group,
        .apps = {},
        .added = snapshot.summary ? snapshot.summary->data_added : 0,
        .size = snapshot.summary ? snapshot.summary->total_bytes_processed : 0};
    // One restic run for each night, so the time taken grows with their number. The whole tar is
    // held in memory until its sidecars are read.
    ResticResult dumped =
        runResticOutput(ctx, executor, repo, password,
                        {"--no-lock", "dump", "--archive", "tar", snapshot.id, kBackupMembers});
    if (!dumped.status) {
      log("backup list: {}: {}", snapshot.id, dumped.status.error());
    } else {
      night.apps = backupApps(dumped.output);
    }
    // Reached after a failed dump too, so the night keeps its place, time and sizes.
    nights.push_back(std::move(night));
  }
  return nights;
}

// Uses the call's own context and runs inside the call, unlike a backup, so no job slot is
// involved.
guestfirmware::Outcome DataBackupList(const VerbCall& call) {
  auto request = base::DecodeJson<BackupListRequest>(call.payload.text);
  if (!request) return guestfirmware::Outcome::Failed(request.error());
  return guestfirmware::Outcome::From(
      listBackups(call.ctx, call.executor, request->repository, request->group, call.log));
}

}  // namespace pelmor::guestagent::internal
