/*
 * Moves an app's manifest between staged, accepted and gone through commands on record files, and
 * reads the staged ones back. Staging writes the rollback point before the manifest, while commit
 * and discard take the staged manifest away before the rollback point, so a first install cut
 * short does not leave a staged manifest whose rollback point is missing. The functions keep
 * nothing in memory between calls: the records folder is the state they share. A failed step
 * returns at once and earlier steps are not undone.
 */
#include "agent/guestagent/apps/app_staging.h"

#include "agent/guestagent/apps/app_areas.h"
#include "agent/guestagent/apps/app_records.h"
#include "agent/guestagent/apps/clean_stop.h"
#include "agent/guestagent/core/paths.h"
#include "base/quote.h"
#include "base/strings.h"

namespace pelmor::guestagent::internal {

namespace {

// `rm -f <path>`, then the flush that makes the removal durable.
base::Status removeDurably(const RunCheckedFunc& run, const std::string& path) {
  // With -f a file that is already gone counts as removed, so a discard can be repeated and an app
  // without a rollback point passes too.
  if (auto removed = run("rm", {"-f", path}); !removed) return removed;
  // The flush names the folder because the removed file can no longer be opened.
  return run("sync", {"-f", kAppsDir});
}

}  // namespace

base::Status stageApp(const base::Context& ctx, Executor& executor, const RunCheckedFunc& run,
                      const AppStageRequest& request, const base::Logf& log) {
  if (request.name.empty() || request.data_dir.empty() || request.manifest.empty()) {
    return base::Fail(base::Error("app.stage: need a name, a data dir and a manifest"));
  }
  if (auto safe = SafeUnitName(request.name); !safe) return safe;
  // The record holds one line and gets its newline below, so even a trailing newline, as in "x\n",
  // is refused.
  if (request.rollback.find('\n') != std::string::npos) {
    return base::Fail(base::Errorf("app.stage: rollback point {} is not one line",
                                   base::Quote(request.rollback)));
  }
  if (auto made = ensureAppData(ctx, executor, run, request.data_dir, request.subdirs); !made) {
    return made;
  }
  const std::string rollback = appRecord(request.name, kRollbackSuffix);
  // An empty rollback point deletes the record of an earlier stage, which pendingInstalls would
  // otherwise report with this manifest.
  base::Status pointed = request.rollback.empty()
                             ? run("rm", {"-f", rollback})
                             : writeDurably(executor, run, rollback, request.rollback + "\n");
  if (!pointed) return pointed;
  const std::string staged = appRecord(request.name, kStagedSuffix);
  if (auto written = writeDurably(executor, run, staged, request.manifest); !written) {
    return written;
  }
  // The manifest is already staged here, so a failure is logged and the stage still succeeds.
  if (auto recorded = RecordAppStop(ctx, executor, request.name, "success"); !recorded) {
    log("app.stage {}: could not record the volume as flushed ({}); its next member will read "
        "as crash-consistent",
        request.name, recorded.error());
  }
  return {};
}

base::Status commitApp(const RunCheckedFunc& run, std::string_view app) {
  if (auto safe = SafeUnitName(app); !safe) return safe;
  const std::string staged = appRecord(app, kStagedSuffix);
  const std::string accepted = appRecord(app, kAcceptedSuffix);
  // With -T the target is taken as the file itself, not as a folder to move into. When nothing is
  // staged the mv fails and the rollback point is left alone.
  if (auto moved = run("mv", {"-T", staged, accepted}); !moved) return moved;
  if (auto synced = run("sync", {"-f", kAppsDir}); !synced) return synced;
  return removeDurably(run, appRecord(app, kRollbackSuffix));
}

base::Status discardApp(const RunCheckedFunc& run, std::string_view app) {
  if (auto safe = SafeUnitName(app); !safe) return safe;
  // A crash after this step can leave a lone rollback point, which pendingInstalls does not list
  // because it goes by staged names.
  if (auto dropped = removeDurably(run, appRecord(app, kStagedSuffix)); !dropped) return dropped;
  return removeDurably(run, appRecord(app, kRollbackSuffix));
}

base::Result<std::vector<PendingInstall>> pendingInstalls(Executor& executor) {
  std::vector<PendingInstall> pending;
  for (const std::string& name : stagedNames(executor)) {
    PendingInstall install;
    install.name = name;
    auto staged = executor.ReadFile(appRecord(name, kStagedSuffix));
    // One unreadable staged manifest fails the whole listing, so the host does not take a short
    // list for a complete one.
    if (!staged) return base::Fail(base::Wrapf(staged.error(), "app.pending: read {}", name));
    install.staged = std::move(*staged);
    // Without an accepted manifest the field stays unset, which marks a first install.
    if (auto accepted = executor.ReadFile(appRecord(name, kAcceptedSuffix))) {
      install.accepted = std::move(*accepted);
    }
    if (auto rollback = executor.ReadFile(appRecord(name, kRollbackSuffix))) {
      install.rollback = std::string(base::TrimSpace(*rollback));
    }
    pending.push_back(std::move(install));
  }
  return pending;
}

}  // namespace pelmor::guestagent::internal
