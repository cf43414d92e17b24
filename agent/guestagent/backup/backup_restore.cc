/*
 * Brings backed-up data back from a restic repository and lets a repository made under another key
 * be used with the household's. Both jobs check the URL first, then take the repository and
 * password file from OpenRepository and keep that result in scope while restic runs. A restore
 * reads the night's sidecar before it creates anything, then fills a new btrfs subvolume, seals it
 * and writes the sidecar beside it. An adoption tries the household key, adds it with the given
 * one if needed, and tries again. The two verb handlers only decode the request and pass it on.
 */
#include "agent/guestagent/backup/backup_restore.h"

#include <algorithm>
#include <memory>

#include "agent/guestagent/apps/area_group.h"
#include "agent/guestagent/backup/backup_run.h"
#include "agent/guestagent/backup/backup_secrets.h"
#include "agent/guestagent/client/records_backup.h"
#include "agent/guestagent/core/paths.h"
#include "base/clock.h"
#include "base/quote.h"
#include "base/rfc3339.h"
#include "base/strings.h"
#include "shared/manifest/snapshot.h"

namespace pelmor::guestagent::internal {

// The id is later joined as "id:path" for restic, so a colon or a leading dash must not get
// through. "1a2b3c4d" passes; "1A2B3C4D" and the seven digits "1a2b3c4" do not.
bool IsBackupSnapshotID(std::string_view snapshot) {
  if (snapshot == "latest") return true;
  return snapshot.size() >= 8 && snapshot.size() <= 64 && std::ranges::all_of(snapshot, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Whatever can be checked or read is done before the subvolume is created, so a failure up to that
// point leaves the ring as it was.
base::Result<std::string> restoreBackupMember(const base::Context& ctx, Executor& executor,
                                              base::Time now, const std::string& repository,
                                              const std::string& snapshot, const std::string& app,
                                              const base::Logf& log) {
  if (base::Status rest = CheckRestURL(repository); !rest) return base::Fail(rest.error());
  if (!IsBackupSnapshotID(snapshot)) {
    return base::Fail(base::Errorf("{} is not a snapshot id", base::Quote(snapshot)));
  }
  // The app's name becomes part of the sidecar path, the data path and the member's name, so it is
  // checked before the first of them is built.
  if (base::Status safe = SafeUnitName(app); !safe) return base::Fail(safe.error());
  base::Result<OpenedRepository> opened = OpenRepository(ctx, executor, repository, log);
  if (!opened) return base::Fail(opened.error());
  // "latest" means the newest data night, never a files one.
  auto restic = [&](std::vector<std::string> args) {
    // A run saves the data snapshot first and the files one after it, so the newest snapshot of
    // all is usually one without members or sidecars. A plain id names one snapshot and needs no
    // filter.
    if (snapshot == "latest") args.insert(args.end(), {"--tag", "data"});
    return runResticOutput(ctx, executor, opened->repository, opened->password, std::move(args));
  };

  // This is the path at which the backup run staged the sidecar, such as
  // /run/pelmor/backup/pelmor/members/notes.json. Reading it first also shows whether the night
  // holds the app at all.
  ResticResult sidecar =
      restic({"dump", snapshot, std::string(kBackupMembers) + "/" + app + ".json"});
  if (!sidecar.status) {
    return base::Fail(base::Wrapf(sidecar.status.error(), "that night has no {}", app));
  }
  base::Result<manifest::SnapshotMeta> meta =
      base::DecodeJson<manifest::SnapshotMeta>(sidecar.output);
  if (!meta || meta->app != app || meta->manifest.empty()) {
    return base::Fail(base::Errorf("the backup's sidecar for {} does not describe it ({})", app,
                                   meta ? "" : meta.error().message()));
  }
  // The sidecar has to carry the same trigger as the member's name. Its taken_at stays that of the
  // night; `now` goes into the name only.
  meta->trigger = std::string(manifest::kTriggerFromBackup);
  meta->pending = false;
  base::Result<std::string> encoded = base::EncodeJson(*meta);
  if (!encoded) return base::Fail(encoded.error());

  const std::string member = manifest::SnapshotMember(app, manifest::kTriggerFromBackup, now);
  // The clean-up below deletes `member`, so it must be certain that this call created it.
  if (executor.Run(ctx, "btrfs", {"subvolume", "show", member}).ok()) {
    return base::Fail(
        base::Errorf("{} already exists -- refusing to replace a ring member", member));
  }
  // The new subvolume joins the quota group found for the app's data directory, so its space is
  // counted there.
  base::Result<std::string> group = areaGroup(ctx, executor, "/var/lib/pelmor/data/" + app);
  if (!group) return base::Fail(group.error());
  RunCheckedFunc run = MakeRunChecked(ctx, executor);
  if (base::Status made = run("btrfs", {"subvolume", "create", "-i", *group, member}); !made) {
    return base::Fail(made.error());
  }

  // The order matters: restic needs a writable subvolume, so the read-only property comes after
  // the restore. The sidecar lies next to the subvolume, not in it, and can still be written then.
  auto fill = [&]() -> base::Status {
    // With "1a2b3c4d:/run/pelmor/backup/data/notes" restic puts the contents of that folder
    // straight into the target. The bare id would rebuild the whole /run/pelmor path below the
    // member.
    ResticResult restored =
        restic({"restore", snapshot + ":" + kBackupData + "/" + app, "--target", member});
    if (!restored.status) return restored.status;
    if (base::Status sealed = run("btrfs", {"property", "set", "-ts", member, "ro", "true"});
        !sealed) {
      return sealed;
    }
    if (base::Status written = executor.WriteFile(member + ".json", *encoded); !written) {
      return base::Fail(base::Wrapf(written.error(), "write the sidecar"));
    }
    return run("sync", {"-f", "/var/lib/pelmor"});
  };
  if (base::Status filled = fill(); !filled) {
    base::RunResult removed = executor.Run(ctx, "btrfs", {"subvolume", "delete", member});
    // Both messages begin with the error that stopped the filling and wrap it as the cause, so a
    // failed removal does not hide it.
    if (removed.ok()) {
      return base::Fail(base::Error::Wrapping(
          fmt::format("{} (nothing was left in the ring)", filled.error().message()),
          {filled.error()}));
    }
    return base::Fail(base::Error::Wrapping(
        fmt::format("{}; AND the half-made member could not be removed: {}",
                    filled.error().message(), removed.status.error().message()),
        {filled.error()}));
  }
  log("backup: {} of {} from snapshot {} is in the ring as {}", base::FormatRFC3339(meta->taken_at),
      app, snapshot, member);
  return member;
}

base::Result<std::string> RestoreBackupMember(const base::Context& ctx, Executor& executor,
                                              const std::string& repository,
                                              const std::string& snapshot, const std::string& app,
                                              const base::Logf& log) {
  return restoreBackupMember(ctx, executor, base::RealClock().Now(), repository, snapshot, app,
                             log);
}

// When the household key already opens the repository, the given key is not tried at all, so a
// repeated adoption succeeds whatever key comes with it.
base::Status adoptBackup(const base::Context& ctx, Executor& executor,
                         const std::string& repository, const std::string& key,
                         const base::Logf& log) {
  if (base::Status rest = CheckRestURL(repository); !rest) return base::Fail(rest.error());
  std::string given(base::TrimSpace(key));
  if (given.empty()) return base::Fail(base::Error("no key was given"));
  base::Result<OpenedRepository> opened = OpenRepository(ctx, executor, repository, log);
  if (!opened) return base::Fail(opened.error());
  // The given key reaches restic as the path of a file, as the household key does, and so stays
  // out of the command line.
  base::Result<std::string> old_key = opened->secrets->Write("adopt", given);
  if (!old_key) return base::Fail(old_key.error());

  auto check = [&] {
    return runRestic(ctx, executor, opened->repository, opened->password, {"cat", "config"});
  };
  // Any failure leads on to adding the key, not just a wrong key. If the store cannot be reached,
  // the next command fails too and its error is returned.
  if (check().status) return {};
  // Restic opens the repository with the old key here and reads the new one from the household's
  // password file. The old key keeps working.
  ResticResult added = runRestic(ctx, executor, opened->repository, *old_key,
                                 {"key", "add", "--new-password-file", opened->password});
  if (!added.status) {
    if (added.status.error().message().find("wrong password or no key found") !=
        std::string::npos) {
      return base::Fail(base::Error("that key does not open the backup in this folder"));
    }
    return added.status;
  }
  // The same check decides again, so success means the household key has really opened the
  // repository.
  if (ResticResult again = check(); !again.status) {
    return base::Fail(
        base::Wrapf(again.status.error(), "the key was added but does not open the repository"));
  }
  log("backup: adopted the repository at {} under the household's key",
      WithoutCredentials(repository));
  return {};
}

guestfirmware::Outcome DataBackupRestore(const VerbCall& call) {
  auto request = base::DecodeJson<BackupRestoreRequest>(call.payload.text);
  if (!request) return guestfirmware::Outcome::Failed(request.error());
  return guestfirmware::Outcome::From(RestoreBackupMember(
      call.ctx, call.executor, request->repository, request->snapshot, request->app, call.log));
}

// The request's password is the key the repository was made with, not the household's.
guestfirmware::Outcome DataBackupAdopt(const VerbCall& call) {
  auto request = base::DecodeJson<BackupAdoptRequest>(call.payload.text);
  if (!request) return guestfirmware::Outcome::Failed(request.error());
  return guestfirmware::Outcome::From(
      adoptBackup(call.ctx, call.executor, request->repository, request->password, call.log));
}

}  // namespace pelmor::guestagent::internal
