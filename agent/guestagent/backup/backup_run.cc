/*
 * Saves the newest data and files copies of the apps as two restic snapshots and then thins out
 * old ones. Run::Go picks the copies, opens the repository's secrets, lets Layout bind the copies
 * under fixed paths, and calls restic step by step while one report fills up. Trouble before the
 * data backup ends the run, and so does a data backup without a snapshot; later trouble is added
 * to the report's error and the run goes on. Layout has to be created after the secrets so that it
 * is undone first. The selection functions can be used without a run.
 */
#include "agent/guestagent/backup/backup_run.h"

#include <memory>
#include <optional>

#include "agent/guestagent/apps/app_records.h"
#include "agent/guestagent/backup/backup_secrets.h"
#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/files/file_versions.h"
#include "agent/guestagent/files/kept_copies.h"
#include "agent/guestagent/ring/ring_members.h"
#include "base/strings.h"
#include "shared/manifest/snapshot.h"

namespace pelmor::guestagent::internal {
namespace {

// Restic's own words, searched for in its error text to tell a repository under another key from
// one that does not exist yet.
constexpr std::string_view kWrongKey = "wrong password or no key found";

// The summary line's keys; the rest of restic's messages are ignored.
struct SummaryLine {
  std::string message_type;
  std::string snapshot_id;
  int64_t total_files_processed = 0;
  int64_t data_added = 0;
};
PELMOR_JSON_FIELDS(SummaryLine, (message_type, "message_type"), (snapshot_id, "snapshot_id"),
                   (total_files_processed, "total_files_processed"), (data_added, "data_added"));

std::string joinNames(const std::vector<std::string>& names) { return base::Join(names, ", "); }

// The bind mounts and the staging tree of one run, undone when it returns: mounts in the order
// made, then the staging tree; failures are only logged.
class Layout {
 public:
  // The context is cut off from cancellation so that mounts and staging are still undone when the
  // run itself was cancelled.
  Layout(const base::Context& ctx, Executor& executor, const base::Logf& log)
      : ctx_(base::WithoutCancel(ctx)), executor_(executor), log_(log) {}
  ~Layout() {
    RunCheckedFunc run = MakeRunChecked(ctx_, executor_);
    for (const std::string& dir : mounts_) {
      if (base::Status unmounted = run("umount", {dir}); !unmounted) {
        log_("backup: {}", unmounted.error());
      }
    }
    // Only the staging tree is deleted, never the data or files directories beside it. A copy
    // whose unmount failed is therefore out of this command's reach.
    if (base::Status removed = run("rm", {"-rf", kBackupStaging}); !removed) {
      log_("backup: {}", removed.error());
    }
  }
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;

  // Clears a mount an earlier run may have left on `dir`, then binds `source` there read-only.
  base::Status Bind(const RunCheckedFunc& run, const std::string& source, const std::string& dir) {
    (void)executor_.Run(ctx_, "umount", {dir});
    // The result of the umount is dropped because it fails whenever nothing is mounted there,
    // which is the normal case.
    if (base::Status made = run("mkdir", {"-p", dir}); !made) return made;
    if (base::Status bound = run("mount", {"-o", "bind,ro", source, dir}); !bound) return bound;
    // Recorded only once the mount has worked, so the destructor does not try to unmount a
    // directory that was never bound.
    mounts_.push_back(dir);
    return {};
  }

 private:
  base::Context ctx_;
  Executor& executor_;
  const base::Logf& log_;
  std::vector<std::string> mounts_;
};

// Good for one call of Go, since the report and the app list only grow. It keeps references to the
// context, executor and log, which must outlive it.
class Run {
 public:
  Run(const base::Context& ctx, Executor& executor, const base::Logf& log)
      : ctx_(ctx), executor_(executor), log_(log), run_(MakeRunChecked(ctx, executor)) {}

  BackupReport Go(const std::string& repository, const std::string& group,
                  const std::map<std::string, base::Bytes>& host_facts) {
    base::Result<Selection> selected = newestMembers(ctx_, executor_, log_);
    if (!selected) return Stop(base::Wrapf(selected.error(), "the ring could not be read"));
    // With no data copy at all the run ends before secrets, mounts or restic, and the files areas
    // and the retention are skipped as well.
    if (selected->empty()) return report_;
    base::Result<OpenedRepository> opened = OpenRepository(ctx_, executor_, repository, log_);
    if (!opened) return Stop(opened.error());
    repository_ = opened->repository;
    password_ = opened->password;
    // The same host name goes into both backups and into the retention filter. If they differed,
    // old snapshots would no longer be found and thinned out.
    host_ = group.empty() ? "pelmor" : group;

    // Declared after the secrets: the layout is undone before they go.
    Layout layout(ctx_, executor_, log_);
    if (base::Status staged = Stage(layout, *selected, host_facts); !staged) {
      return Stop(staged.error());
    }
    if (base::Status opened = Open(); !opened) {
      // Open has already filled in and logged this case; Stop would log it a second time.
      if (report_.wrong_key) return report_;
      return Stop(opened.error());
    }
    // Clears stale locks that a broken-off restic left behind; they would block the pruning at the
    // end, which needs the repository to itself.
    if (ResticResult unlocked = Restic({"unlock"}); !unlocked.status) {
      return Stop(unlocked.status.error());
    }

    // Data and staging go into one snapshot, so each app's data lies beside its own sidecar. A
    // restore of "latest" looks for the tag "data".
    ResticResult data = Restic({"backup", "--json", "--quiet", "--host", host_, "--tag", "data",
                                kBackupData, kBackupStaging});
    // Read before the status, because restic can fail on some files and still save a snapshot.
    // Exit status 3 with a summary for 1a2b3c4d gives a report with both the snapshot and an
    // error, and the run goes on.
    BackupSummary summary = backupSummary(data.output);
    report_.snapshot = summary.snapshot;
    report_.files = summary.files;
    report_.bytes_added = summary.added;
    report_.apps = apps_;
    if (!data.status) {
      report_.error = data.status.error().message();
      log_("backup: {}", data.status.error());
      // Without a new snapshot the retention must not run, so the older nights stay untouched.
      if (report_.snapshot.empty()) return report_;
    } else {
      // Reached only when restic reported full success; a partly failed backup leaves the kept
      // copies unmarked.
      markKept(executor_, run_, *selected, log_);
    }

    if (base::Status files = BackUpFiles(layout); !files) {
      // Errors are joined by line breaks. Trimming removes the leading one when this is the first
      // error.
      report_.error =
          std::string(base::TrimSpace(report_.error + "\nyour files: " + files.error().message()));
      log_("backup: your files: {}", files.error());
    }
    // Restic groups snapshots by host and paths unless told otherwise, so data and files snapshots
    // are counted separately and do not push each other out.
    ResticResult retention =
        Restic({"forget", "--host", host_, "--keep-daily", "2", "--keep-weekly", "1", "--prune"});
    if (!retention.status) {
      report_.error =
          std::string(base::TrimSpace(report_.error + "\n" + retention.status.error().message()));
      log_("backup: {}", retention.status.error());
    }
    log_("backup: snapshot {} of {}: {} files, {} bytes added", report_.snapshot,
         joinNames(report_.apps), report_.files, report_.bytes_added);
    if (!report_.files_snapshot.empty()) {
      log_("backup: snapshot {} of the files of {}", report_.files_snapshot,
           joinNames(report_.files_areas));
    }
    return report_;
  }

 private:
  // Used only before the data backup, when no earlier error can be overwritten.
  BackupReport Stop(const base::Error& error) {
    report_.error = error.message();
    log_("backup: {}", error);
    return report_;
  }

  ResticResult Restic(std::vector<std::string> args) {
    return runRestic(ctx_, executor_, repository_, password_, std::move(args));
  }

  base::Status Stage(Layout& layout, const Selection& selected,
                     const std::map<std::string, base::Bytes>& host_facts) {
    // Sidecars left by a broken-off run would otherwise end up in this night's snapshot.
    if (base::Status removed = run_("rm", {"-rf", kBackupStaging}); !removed) return removed;
    for (const char* dir : {kBackupMembers, "/run/pelmor/backup/pelmor/volume"}) {
      if (base::Status made = run_("mkdir", {"-p", dir}); !made) return made;
    }
    for (const auto& [app, member] : selected) {
      // The path holds the app's name and not the member's, so it is the same every night. A
      // restore builds the same path again.
      if (base::Status bound = layout.Bind(run_, member, std::string(kBackupData) + "/" + app);
          !bound) {
        return bound;
      }
      apps_.push_back(app);
      if (base::Status copied = run_(
              "cp", {"-a", member + ".json", std::string(kBackupMembers) + "/" + app + ".json"});
          !copied) {
        return copied;
      }
    }
    // Each fact lands under its last path element: /var/lib/pelmor/dashboard/account.json becomes
    // volume/account.json. Two facts with the same last element would overwrite each other.
    for (const char* fact : kVolumeFacts) {
      // A fact that does not exist on this volume is left out and is no error.
      if (!executor_.Stat(fact)) continue;
      if (base::Status copied = run_("cp", {"-a", fact, "/run/pelmor/backup/pelmor/volume/"});
          !copied) {
        return copied;
      }
    }
    // The names are joined to the path as they come, so the caller must pass plain file names
    // without separators.
    for (const auto& [name, bytes] : host_facts) {
      const std::string path = "/run/pelmor/backup/pelmor/host/" + name;
      std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (base::Status written = executor_.ReplaceFile(path, text, 0600); !written) {
        return base::Fail(base::Wrapf(written.error(), "write {}", path));
      }
    }
    return {};
  }

  // A repository the key cannot open is another household's: never initialised over. Any other
  // failure to read the config means there is none yet.
  base::Status Open() {
    ResticResult check = Restic({"cat", "config"});
    if (check.status) return {};
    if (check.status.error().message().find(kWrongKey) != std::string::npos) {
      report_.error = "the folder holds a backup made with another key";
      report_.wrong_key = true;
      log_("backup: {}", report_.error);
      return base::Fail(base::Error(report_.error));
    }
    // Restic refuses to initialise over an existing config, so a config that merely could not be
    // read is not replaced.
    ResticResult create = Restic({"init"});
    if (create.status) return {};
    // Both messages are kept, since the first may hold the real reason, such as an unreachable
    // store.
    return base::Fail(
        base::Error(check.status.error().message() + "\n" + create.status.error().message()));
  }

  base::Status BackUpFiles(Layout& layout) {
    Selection versions = newestFileVersions(ctx_, executor_);
    if (versions.empty()) return {};
    for (const auto& [app, version] : versions) {
      if (base::Status bound = layout.Bind(run_, version, std::string(kBackupFiles) + "/" + app);
          !bound) {
        return bound;
      }
      // Filled in as the mounts succeed. After a failed mount the report can thus name areas while
      // files_snapshot is empty.
      report_.files_areas.push_back(app);
    }
    ResticResult files =
        Restic({"backup", "--json", "--quiet", "--host", host_, "--tag", "files", kBackupFiles});
    BackupSummary summary = backupSummary(files.output);
    report_.files_snapshot = summary.snapshot;
    // Added to the data backup's counts: 3 and 2 files make 5, 100 and 50 bytes make 150.
    report_.files += summary.files;
    report_.bytes_added += summary.added;
    if (!files.status) return files.status;
    markKept(executor_, run_, versions, log_);
    return {};
  }

  const base::Context& ctx_;
  Executor& executor_;
  const base::Logf& log_;
  RunCheckedFunc run_;
  BackupReport report_;
  // Collected while staging and put into the report only after the data backup has run, so a run
  // stopped earlier names no apps.
  std::vector<std::string> apps_;
  // password_ is the path of a secrets file, valid only while Go holds the opened repository.
  std::string repository_, password_, host_;
};

}  // namespace

base::Result<Selection> installedNewestMembers(const base::Context& ctx, Executor& executor,
                                               const base::Logf& log) {
  Selection selected;
  for (const std::string& record : manifestNames(executor)) {
    // Each name must end in the suffix, which is cut off to get the app.
    std::string app = record.substr(0, record.size() - kAcceptedSuffix.size());
    base::Result<std::vector<manifest::SnapshotEntry>> members =
        listMembers(ctx, executor, app, log);
    // One unreadable ring fails the whole selection; skipping it would make the app look as if it
    // had no copy.
    if (!members) return base::Fail(members.error());
    // Relies on the members being listed oldest first. An app without members gets no entry.
    if (!members->empty()) selected[app] = members->back().member;
  }
  return selected;
}

base::Result<Selection> newestMembers(const base::Context& ctx, Executor& executor,
                                      const base::Logf& log) {
  base::Result<Selection> selected = installedNewestMembers(ctx, executor, log);
  if (!selected) return selected;
  // Oldest first: the newest kept copy of each app is the one that stays.
  for (const KeptCopy& copy : keptCopies(ctx, executor)) {
    // Files copies are left to newestFileVersions, so they cannot take the place of an app's data.
    if (!copy.files) (*selected)[copy.app] = copy.path;
  }
  return selected;
}

Selection newestFileVersions(const base::Context& ctx, Executor& executor) {
  std::map<std::string, FileVersion> newest;
  for (FileVersion& version : fileVersions(ctx, executor)) {
    auto found = newest.find(version.app);
    if (found == newest.end() || version.at > found->second.at) {
      // The key is read before the assignment moves the version, so version.app is still intact
      // here.
      newest[version.app] = std::move(version);
    }
  }
  Selection selected;
  for (const auto& [app, version] : newest) selected[app] = version.path;
  for (const KeptCopy& copy : keptCopies(ctx, executor)) {
    if (copy.files) selected[copy.app] = copy.path;
  }
  return selected;
}

BackupSummary backupSummary(std::string_view output) {
  BackupSummary summary;
  for (const std::string& line : base::SplitLines(output)) {
    base::Result<SummaryLine> decoded = base::DecodeJson<SummaryLine>(line);
    // Restic prints one JSON object a line, possibly mixed with plain error text. Lines that do
    // not decode are passed over like other message types.
    if (!decoded || decoded->message_type != "summary") continue;
    summary = {decoded->snapshot_id, decoded->total_files_processed, decoded->data_added};
  }
  return summary;
}

void markKept(Executor& executor, const RunCheckedFunc& run, const Selection& selected,
              const base::Logf& log) {
  for (const auto& [app, path] : selected) {
    // The trigger is read from the path's last element. A name such as
    // notes-start-20261227T010000Z has the trigger "start" and is not marked.
    std::optional<manifest::SnapshotName> name = manifest::ParseSnapshotMember(LastElement(path));
    if (name && name->trigger == manifest::kTriggerUninstall) {
      markBackedUp(executor, run, path, log);
    }
  }
}

BackupReport runBackup(const base::Context& ctx, Executor& executor, const std::string& repository,
                       const std::string& group,
                       const std::map<std::string, base::Bytes>& host_facts,
                       const base::Logf& log) {
  return Run(ctx, executor, log).Go(repository, group, host_facts);
}

}  // namespace pelmor::guestagent::internal
