/*
 * Runs one upkeep pass over the files tier in a background job and keeps its report for a later
 * caller. The pass takes and prunes versions, deletes kept copies past their age, then measures
 * the room and sheds from what those steps left, gathering failures in that order. One job slot
 * for the process joins the two verbs: one starts a pass, the other collects its report, and an
 * uncollected report holds back the next pass.
 */
#include "agent/guestagent/files/files_tick.h"

#include <chrono>

#include "agent/guestagent/files/file_versions.h"
#include "agent/guestagent/files/files_room.h"
#include "agent/guestagent/files/kept_copies.h"
#include "agent/guestagent/files/version_pass.h"
#include "agent/guestagent/ring/ring_env.h"
#include "agent/guestagent/ring/snapshot_removal.h"
#include "base/process.h"
#include "base/strings.h"

namespace pelmor::guestagent::internal {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kKeptFor = 720h;

// The process's one tick slot; never destroyed, so that a tick's task may finish after main.
JobSlot<FilesTickReport>& slot() {
  static auto* const the_slot = new JobSlot<FilesTickReport>;
  return *the_slot;
}

// The tick's commands: a failure reads "<command> <args>: <error>: <output>".
RunCheckedFunc tickRunner(const base::Context& ctx, Executor& executor) {
  // The context is copied into the runner but the executor is only referenced, so the executor
  // must outlive it.
  return [ctx, &executor](const std::string& command,
                          const std::vector<std::string>& args) -> base::Status {
    base::RunResult result = executor.Run(ctx, command, args);
    if (result.ok()) return {};
    return base::Fail(base::ErrorWithOutput(command + " " + base::Join(args, " "),
                                            result.status.error(), result.output,
                                            base::BlankOutput::kKeep));
  };
}

void append(std::vector<std::string>& to, std::vector<std::string> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

FilesTickReport filesTick(const base::Context& ctx, Executor& executor, base::Time now) {
  FilesTickReport report;
  report.at = base::OffsetTime{.time = now};
  const RunCheckedFunc run = tickRunner(ctx, executor);
  // Runs first because the room step below works on the versions this pass returns.
  VersionPassResult pass =
      versionPass(ctx, executor, run, now, filesApps(ctx, executor), fileVersions(ctx, executor));
  report.taken = std::move(pass.taken);
  report.pruned = std::move(pass.pruned);
  append(report.errors, std::move(pass.errors));

  std::vector<KeptCopy> candidates;
  for (KeptCopy& copy : keptCopies(ctx, executor)) {
    // A copy exactly 720 h old stays; one second more expires it. Only copies that stay become
    // candidates, so the room step is not handed one just deleted.
    if (now - copy.at <= kKeptFor) {
      candidates.push_back(std::move(copy));
    } else if (base::Status deleted = deleteSnapshot(run, copy.path, kKeptCopyFiles); !deleted) {
      report.errors.push_back("expire " + copy.path + ": " + deleted.error().message());
    } else {
      report.expired.push_back(copy.path);
    }
  }

  RoomResult room = roomStep(ctx, executor, run, now, pass.versions, candidates);
  // The figures are all 0 when the quota tree has no files group, so a 0 here need not mean a full
  // volume.
  report.volume = room.figures.volume;
  report.slack = room.figures.slack;
  report.data_used = room.figures.data_used;
  report.files_used = room.figures.files_used;
  report.files_cap = room.figures.files_cap;
  report.files_free = room.figures.files_free;
  report.target = room.figures.target;
  report.shed = std::move(room.shed);
  report.fell_short = room.is_short;
  append(report.errors, std::move(room.errors));
  return report;
}

bool startFilesTick(Executor& executor, DaemonJobs& jobs, const FilesViewEnv& view) {
  // The job refers to the executor, which must outlive it, but has its own copy of the view. Its
  // context ends with the daemon, which cuts short a waiting command.
  return slot().Start(jobs, [&executor, view](const base::Context& lifetime) {
    const base::Time now = std::chrono::system_clock::now();
    FilesTickReport report = filesTick(lifetime, executor, now);
    // Follows the pass so that the view reflects versions just taken or removed. A failure here is
    // logged and does not enter the report.
    if (base::Status refreshed = refreshFilesView(lifetime, executor, view); !refreshed) {
      view.log("files tick: {}", refreshed.error());
    }
    return report;
  });
}

FilesTickState filesTickResult() {
  // Taking a finished report empties the slot and lets the next tick start; while a tick runs
  // there is no report.
  auto [running, report] = slot().Take();
  return FilesTickState{.running = running, .report = std::move(report)};
}

guestfirmware::Outcome FilesTickVerb(const VerbCall& call) {
  if (call.jobs == nullptr) {
    return guestfirmware::Outcome::Failed(
        base::Error("files.tick: only the control daemon runs jobs"));
  }
  // A string, not a view: the two arms' common type is a temporary string, which a view would
  // outlive.
  const std::string run_dir = call.ring ? call.ring->run_dir : kDefaultRunDir;
  // A false result means a tick runs or its report waits, and is no error. The view's settings own
  // their path strings, so the job can outlast run_dir.
  return guestfirmware::Outcome::Of(
      startFilesTick(call.executor, *call.jobs, filesViewIn(run_dir, call.log)));
}

guestfirmware::Outcome FilesTickResultVerb(const VerbCall&) {
  return guestfirmware::Outcome::Of(filesTickResult());
}

}  // namespace pelmor::guestagent::internal
