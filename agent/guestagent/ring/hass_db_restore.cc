/*
 * Swaps a checked recorder database into the live data area while holding the slot the check runs
 * in. hassDBRestore does the refusing without touching a unit; restoreRecorder then works in a
 * fixed order: stop the running units, stage a snapshot, copy the database in, flush, take the
 * undo point, exchange, start the units. The systemctl, btrfs, sync and rm commands that change
 * something go through `run`, which lets the verb and the one-shot word failures differently. The
 * list of stopped units is kept to the end, since each way out after the stops starts them again.
 */
#include "agent/guestagent/ring/hass_db_restore.h"

#include <algorithm>
#include <ranges>

#include "agent/guestagent/apps/area_group.h"
#include "agent/guestagent/apps/clean_stop.h"
#include "agent/guestagent/apps/hass_executor.h"
#include "agent/guestagent/client/records_integrations.h"
#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/ring/ring_record.h"
#include "agent/guestagent/ring/ring_snapshot.h"
#include "agent/hass/recorder.h"
#include "agent/quadlet/quadlet.h"
#include "base/quote.h"
#include "base/strings.h"
#include "shared/manifest/snapshot.h"

namespace pelmor::guestagent::internal {
namespace {

constexpr char kHomeAssistant[] = "home-assistant";

// Holds the recorder slot for the restore's whole run, on every path out.
class RecorderHold {
 public:
  RecorderHold() : held_(recorderSlot().Hold()) {}
  ~RecorderHold() {
    // Releasing without holding would free the slot under the check that has it.
    if (held_) recorderSlot().Release();
  }
  RecorderHold(const RecorderHold&) = delete;
  RecorderHold& operator=(const RecorderHold&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

// Starts `units` in order; the errors of the starts that failed.
std::vector<base::Error> startAll(const RunCheckedFunc& run,
                                  const std::vector<std::string>& units) {
  std::vector<base::Error> errors;
  for (const std::string& unit : units) {
    // One failed start does not keep the remaining units from being tried.
    if (base::Status started = run("systemctl", {"start", unit}); !started) {
      errors.push_back(started.error());
    }
  }
  return errors;
}

// `first` followed by `more`, one per line.
base::Error joined(base::Error first, std::vector<base::Error> more) {
  // With `first` in front the list is never empty, so Join has an error to give.
  more.insert(more.begin(), std::move(first));
  return base::Join(more).error();
}

// Deletes the staged copy when it is a subvolume; anything else there is left for the caller.
void cleanStaged(const base::Context& ctx, Executor& executor, const RunCheckedFunc& run,
                 const base::Logf& log) {
  // The query fails for a missing path, a plain folder or a file, and that is a normal answer, so
  // it goes through the executor and not through `run`.
  if (!executor.Run(ctx, "btrfs", {"subvolume", "show", kHassStagedArea}).ok()) return;
  if (base::Status deleted = run("btrfs", {"subvolume", "delete", kHassStagedArea}); !deleted) {
    log("hass-db: could not delete {}: {}", kHassStagedArea, deleted.error());
  }
}

// The event bears the same time as the snapshot itself; restoreRecorder uses that time in the
// member's name too.
manifest::SnapshotMeta undoPointMeta(const Recorder& recorder, std::string_view consistency,
                                     base::Time at) {
  manifest::SnapshotMeta meta;
  meta.app = kHomeAssistant;
  meta.trigger = std::string(manifest::kTriggerHassDBRestoreBefore);
  meta.taken_at = at;
  meta.consistency = std::string(consistency);
  meta.manifest = recorder.manifest_text;
  meta.event = manifest::Event{at, {{"hass-db-restore", "Restored corrupted database"}}};
  return meta;
}

}  // namespace

base::Status hassDBRestore(const base::Context& ctx, Executor& executor, const RingEnv& env,
                           const RunCheckedFunc& run, const std::string& member_path) {
  // Taken before anything is read and kept until return, so no check can start between the first
  // look at the ring and the end of the swap.
  RecorderHold hold;
  if (!hold.held()) return base::Fail(base::Error("a recorder check is running"));
  base::Result<Recorder> recorder = recorderOnVolume(executor);
  if (!recorder) return base::Fail(recorder.error());
  auto ring = recorderRing(ctx, executor, recorder->config_dir, env.log);
  if (!ring) return base::Fail(base::Wrapf(ring.error(), "the ring could not be read"));
  // When several carry the path, the last one counts.
  auto found = std::ranges::find_if(std::views::reverse(*ring),
                                    [&](const auto& m) { return m.path == member_path; });
  // Paths are compared letter for letter, so a member's path with a slash added is not found.
  if (found == std::views::reverse(*ring).end()) {
    return base::Fail(
        base::Errorf("{} has no member {}", kHomeAssistant, base::Quote(member_path)));
  }
  // Refers into `ring`, which must stay alive and unchanged until restoreRecorder returns.
  const ::pelmor::hass::Member& member = *found;
  HassExecutor hass_executor(executor);
  // Asked while Home Assistant still runs, so a refusal costs no downtime.
  if (base::Status restorable = ::pelmor::hass::Restorable(
          ctx, hass_executor, env.log, recorder->container.image,
          std::string(kHassDataArea) + "/" + recorder->config_dir, member);
      !restorable) {
    return base::Fail(base::Wrapf(restorable.error(), "not restoring"));
  }
  return restoreRecorder(ctx, executor, env, run, *recorder, member);
}

base::Status restoreRecorder(const base::Context& ctx, Executor& executor, const RingEnv& env,
                             const RunCheckedFunc& run, const Recorder& recorder,
                             const ::pelmor::hass::Member& member) {
  const std::string live = kHassDataArea;
  const std::string staged = kHassStagedArea;
  // Needed for the unit names alone, and done before the first stop so that a failure has nothing
  // to restart.
  base::Result<quadlet::Rendered> rendered = quadlet::Render(recorder.manifest, "");
  if (!rendered) return base::Fail(base::Wrapf(rendered.error(), "render the running manifest"));

  std::vector<std::string> stopped;
  for (const std::string& unit : rendered->container_units) {
    // Only units active now are noted, so one that was already down is not started afterwards.
    if (executor.Run(ctx, "systemctl", {"is-active", "--quiet", unit}).ok()) {
      stopped.push_back(unit);
    }
  }
  // For rendered units a, b the stops run b, a and the later starts a, b.
  for (const std::string& unit : std::views::reverse(stopped)) {
    if (base::Status stop = run("systemctl", {"stop", unit}); !stop) {
      // Starts the whole list, including units not stopped yet; systemctl start leaves a running
      // unit as it is.
      return base::Fail(joined(base::Wrapf(stop.error(), "stop {} (nothing was changed)", unit),
                               startAll(run, stopped)));
    }
  }
  // Every failure before the exchange leaves the live area as it was.
  auto failAt = [&](std::string_view step, const base::Error& error) -> base::Status {
    // Usable only until the exchange has succeeded, because the message says that nothing was
    // changed. The staged copy goes before the units come back.
    cleanStaged(ctx, executor, run, env.log);
    return base::Fail(
        joined(base::Wrapf(error, "{} (nothing was changed)", step), startAll(run, stopped)));
  };

  cleanStaged(ctx, executor, run, env.log);
  constexpr std::string_view kStage = "stage a copy of the data";
  // btrfs would put the snapshot inside an existing folder instead of giving it this name, so
  // whatever the cleanup left here ends the restore.
  if (executor.Lstat(staged)) {
    return failAt(kStage, base::Errorf("{} is in the way and is not a subvolume", staged));
  }
  base::Result<std::string> group = areaGroup(ctx, executor, live);
  if (!group) return failAt(kStage, group.error());
  // The -i option enters the copy in the group found for the live area, whose place it is to take.
  if (base::Status snap = run("btrfs", {"subvolume", "snapshot", "-i", *group, live, staged});
      !snap) {
    return failAt(kStage, snap.error());
  }
  HassExecutor hass_executor(executor);
  if (base::Status copied = ::pelmor::hass::RestoreDB(ctx, hass_executor, member.dir,
                                                      staged + "/" + recorder.config_dir);
      !copied) {
    return failAt("put the database into the staged copy", copied.error());
  }
  // The copied database must reach the disk before the exchange, or a power cut soon after could
  // leave the live name on a half-written file.
  if (base::Status flushed = run("sync", {"-f", staged}); !flushed) {
    return failAt("flush the staged copy", flushed.error());
  }

  // Both parts are needed: units that this run stopped, and the clean stop record. If nothing was
  // running at the start, the undo point counts as a crash copy even when a record exists.
  const bool quiesced =
      !stopped.empty() && executor.ReadFile(cleanStopPath(kHomeAssistant)).has_value();
  const base::Time now = env.clock->Now();
  const manifest::SnapshotMeta meta = undoPointMeta(recorder, quiesced ? kQuiesced : kCrash, now);
  // Encoded before the snapshot is taken, so a failure here leaves no undo point to remove.
  base::Result<std::string> sidecar = base::EncodeJson(meta);
  if (!sidecar) return failAt("render the undo point", sidecar.error());
  const std::string undo =
      manifest::SnapshotMember(kHomeAssistant, manifest::kTriggerHassDBRestoreBefore, now);
  if (base::Status taken = takeSnapshot(ctx, executor, run, live, undo, *sidecar); !taken) {
    return failAt("take the undo point", taken.error());
  }
  recordMember(ctx, executor, env, undo, meta);

  if (base::Status swapped = executor.Exchange(staged, live); !swapped) {
    // An undo point for a restore that did not happen must not stay in the ring. Its side files go
    // only after the subvolume is gone, so one that cannot be deleted keeps its description.
    if (base::Status removed = run("btrfs", {"subvolume", "delete", undo}); !removed) {
      env.log("hass-db: the swap failed and its undo point could not be removed: {}",
              removed.error());
    } else {
      (void)run("rm", {"-f", undo + ".json", undo + ".app.json"});
    }
    return failAt("swap the staged copy in", swapped.error());
  }
  // The swap stands from here on, so a failed flush is logged and not returned as a failed
  // restore.
  if (base::Status flushed = run("sync", {"-f", live}); !flushed) {
    env.log("hass-db: the swap is done but could not be flushed: {}", flushed.error());
  }
  env.log("hass-db: restored the recorder database from {}", LastElement(member.path));
  // The units start before the old area is deleted, so the deletion adds no downtime. Failed
  // starts are the only errors returned after the swap.
  base::Status started = base::Join(startAll(run, stopped));
  // The staged path now holds the area as it was; the undo point keeps that state.
  cleanStaged(ctx, executor, run, env.log);
  return started;
}

base::Status RestoreRecorder(const base::Context& ctx, Executor& executor, const RingEnv& env,
                             const std::string& member_path) {
  RunCheckedFunc run = [&ctx, &executor](const std::string& command,
                                         const std::vector<std::string>& args) -> base::Status {
    base::RunResult result = executor.Run(ctx, command, args);
    if (result.ok()) return {};
    return base::Fail(
        base::Error::Wrapping(fmt::format("{} [{}]: {}: {}", command, base::Join(args, " "),
                                          result.status.error(), result.output),
                              {result.status.error()}));
  };
  return hassDBRestore(ctx, executor, env, run, member_path);
}

guestfirmware::Outcome HassDBRestore(const VerbCall& call) {
  return WithRequest<DbRestoreRequest>(call, [&](const DbRestoreRequest& request) {
    // Copied so that this call's log can be set without changing the environment `call` points to.
    RingEnv env = call.ring ? *call.ring : RingEnv{};
    env.log = call.log;
    return hassDBRestore(call.ctx, call.executor, env, call.run_checked, request.member);
  });
}

}  // namespace pelmor::guestagent::internal
