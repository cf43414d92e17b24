/*
 * Runs the nightly backup as a series of short steps, one for each call of backup(). A step either
 * collects the run being awaited or decides whether a new one is due, by a request or by the
 * night's window, and asks the guest to start it. `sched.waiting` carries the run's start from the
 * starting step to the collecting one, and `sched.done` keeps a date from being tried twice. A
 * finished run becomes the card's last outcome, a history entry and, depending on the streak of
 * failures, an alert. Folder access goes through a worker with a time budget, as a dead network
 * drive can hang.
 */
#include "agent/host/backup/backup_schedule.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "agent/host/backup/backup_cells.h"
#include "agent/host/backup/backup_folder.h"
#include "agent/host/backup/backup_record.h"
#include "agent/host/core/beat.h"
#include "agent/host/core/fire_alert.h"
#include "base/duration.h"
#include "base/quote.h"
#include "base/read_file.h"
#include "base/tz/layouts.h"

namespace pelmor::host {
namespace {

constexpr std::string_view kLost = "the run was lost when the guest restarted";
constexpr std::string_view kTurnedOff = "the nightly backup is turned off";

// Uses the same "backup" key as the warning in recordNight, so that it resolves that one. It goes
// out without a check here that a warning is open.
notify::Alert workingAgain(const Config& cfg, const std::string& body) {
  return {"backup", std::string(notify::kResolved), "",
          "Pelmor: the nightly backup is working again",
          fmt::format("{} (machine {})", body, cfg.node)};
}

// Fills the cell from which pushBackupView takes the card's last outcome. `cfg.backup` is used
// unchecked: backup() has already returned when it is null.
void storeEnd(const Config& cfg, base::OffsetTime started, bool failed, std::string detail) {
  cfg.backup->ended.store(dashboard::BackupEnd{started, failed, std::move(detail)});
}

// The offset is looked up for this very moment, so a stored start keeps its local time after the
// clocks change.
base::OffsetTime inZone(const tz::Location& loc, base::Time t) {
  return base::OffsetTime{t, loc.At(t).offset};
}

// The total size of the folder after a run; 0 (and one line) when the walk ran out of time.
int64_t sizeAfterRun(const Config& cfg, const base::Context& ctx, folderWorker& slow,
                     const std::string& folder, const base::Logf& logf) {
  auto [walk, end] = budget(cfg.beat, ctx, kBackupFolderBudget);
  // The folder is captured by value, so the job does not lean on this frame if it outlasts the
  // budget. A walk that fails gives -1, which is treated below like one that ran out of time.
  std::optional<int64_t> size = slow.run<int64_t>(walk, [folder](const base::Context& c) {
    base::Result<int64_t> s = folderSize(c, folder);
    return s ? *s : int64_t{-1};
  });
  end();
  if (!size || *size < 0) {
    logf("backup: the size of {} was not measured: reading the folder took longer than {}", folder,
         base::FormatDuration(kBackupFolderBudget));
    return 0;
  }
  return *size;
}

dashboard::BackupRun failedNight(base::OffsetTime at, std::string error) {
  dashboard::BackupRun night;
  night.at = at;
  night.error = std::move(error);
  return night;
}

}  // namespace

// File names in the state folder, and also the keys under which the guest receives their contents.
const std::vector<std::string> kBackupHostFacts = {"flock-id", "flock-name", "nesk.json",
                                                   "nesk-key"};

// The window is half-open and read on the local clock. When clocks go back, 02:00 comes twice and
// both passes count as inside; the caller's `done` date prevents a second run.
bool inBackupWindow(const tz::Location& loc, base::Time t) {
  const tz::CivilTime c = loc.At(t);
  const int minute = c.hour * 60 + c.minute;
  // One unsigned comparison tests both ends. With the start at 02:00, minute 120, a time of 01:59
  // gives -1, which wraps to a huge number and fails; 02:00 gives 0 and passes.
  if (static_cast<unsigned>(minute - kBackupAt) < static_cast<unsigned>(kBackupWindow)) return true;
  // 02:00 read with the offset the date began with: on a date whose clocks skip 02:00 that is
  // the very moment they jump, the gap's end.
  const int before = loc.At(loc.Date(c.year, c.month, c.day)).offset;
  // For example, a date that begins at +01:00 and skips from 02:00 to 03:00: 02:00 less one hour
  // is 01:00 UTC, which the local clock shows as 03:00. The window then runs from there.
  const base::Time opens = tz::UTC().Date(c.year, c.month, c.day, kBackupAt / 60, kBackupAt % 60) -
                           std::chrono::seconds(before);
  const tz::CivilTime o = loc.At(opens);
  // If that moment does read as the usual hour, nothing was skipped and the test above has already
  // given the full answer. A moment that falls on another date is not this night's.
  if (o.hour == kBackupAt / 60 || o.day != c.day) return false;
  return t >= opens && t < opens + std::chrono::minutes(kBackupWindow);
}

// The history on disk outlives a restart, which `sched.done` need not. Only the newest entry is
// looked at, and a failed one counts too. A run requested in the afternoon has the right date but
// lies outside the window, so it does not cancel the night's.
bool ranTonight(const std::vector<dashboard::BackupRun>& nights, const std::string& day,
                const tz::Location& loc) {
  if (nights.empty()) return false;
  const base::Time at = nights.front().at.time;
  if (tz::FormatDate(loc.At(at)) != day) return false;
  return inBackupWindow(loc, at);
}

// Units are powers of 1024: 1610612736 bytes read as "1.5 GB". The unit is chosen before rounding,
// so 1048575 bytes come out as "1024 kB" and not "1 MB".
std::string sizeWords(int64_t n) {
  constexpr int64_t kGB = int64_t{1} << 30;
  constexpr int64_t kMB = int64_t{1} << 20;
  if (n >= kGB) return fmt::format("{:.1f} GB", static_cast<double>(n) / kGB);
  if (n >= kMB) return fmt::format("{:.0f} MB", static_cast<double>(n) / kMB);
  if (n < 1024) return fmt::format("{} bytes", n);
  return fmt::format("{:.0f} kB", static_cast<double>(n) / 1024);
}

// A file that does not exist is left out silently, any other read error with a log line; the run
// goes ahead either way.
std::map<std::string, base::Bytes> backupHostFacts(const Config& cfg, const base::Logf& logf) {
  std::map<std::string, base::Bytes> facts;
  const std::string dir = backupStateDir(cfg);
  for (const std::string& name : kBackupHostFacts) {
    base::Result<std::string> bytes = base::ReadFile(cfg.data_folder.Join({dir, name}));
    if (!bytes) {
      if (!bytes.error().IsNotExist()) logf("backup: leaving out {}: {}", name, bytes.error());
      continue;
    }
    facts.emplace(name, base::Bytes(bytes->begin(), bytes->end()));
  }
  return facts;
}

// Looks at the folder after a failure to find a cause the user can act on. The run's own error is
// quoted only when the folder is there and can be written to.
std::string backupFailure(const Config& cfg, const base::Context& ctx, folderWorker& slow,
                          const std::string& run_error) {
  const std::string folder = backupFolder(cfg);
  enum class look { kMissing, kUnwritable, kFine };
  struct answer {
    look what = look::kMissing;
    std::string why;
  };
  auto [probe, end] = budget(cfg.beat, ctx, kBackupFolderBudget);
  std::optional<answer> a = slow.run<answer>(probe, [folder](const base::Context&) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return answer{look::kMissing, {}};
    // A folder can exist and still refuse writes, so being there is not enough; the probe's error
    // is kept for the message.
    if (base::Status w = probeWrite(folder); !w)
      return answer{look::kUnwritable, w.error().message()};
    return answer{look::kFine, {}};
  });
  end();
  // A folder that does not answer within the budget is as good as not there.
  if (!a || a->what == look::kMissing) {
    return fmt::format(
        "the backup folder {} is not there. If it is on a disk or a network drive, connect it",
        folder);
  }
  if (a->what == look::kUnwritable) {
    return fmt::format("Pelmor cannot write to the backup folder {} ({})", folder, a->why);
  }
  return "the backup did not finish: " + run_error;
}

// Adds the night to the history, then resolves the alert after a good night or raises it after
// enough bad ones in a row.
void recordNight(const Config& cfg, const base::Context& ctx, const dashboard::BackupRun& night,
                 notify::Notifier* n, const base::Logf& logf) {
  std::vector<dashboard::BackupRun> nights;
  base::Status updated = updateBackupRecord(cfg, [&](backupRecord& r) {
    r.nights.insert(r.nights.begin(), night);
    if (r.nights.size() > kBackupNightsKept) r.nights.resize(kBackupNightsKept);
    // Copied out so that the streak is counted after the lock is released.
    nights = r.nights;
  });
  if (!updated) {
    logf("backup: could not record tonight's run: {}", updated.error());
    // Without the stored history only tonight is known, so the streak below is 1 at most.
    nights = {night};
  }
  if (night.error.empty()) {
    fireAlert(ctx, n, logf,
              workingAgain(cfg, fmt::format("The backup into {} finished.", backupFolder(cfg))));
    return;
  }
  // Counts failures from the newest back to the first good night: failed, failed, good, failed
  // gives 2. The trimmed history caps the number named in the alert.
  int streak = 0;
  while (streak < static_cast<int>(nights.size()) && !nights[streak].error.empty()) ++streak;
  if (streak < kBackupAlertAfter) return;
  fireAlert(ctx, n, logf,
            {"backup", std::string(notify::kOpen), std::string(notify::kWarning),
             "Pelmor: the nightly backup is not working",
             fmt::format("The last {} backups on machine {} did not happen: {}. Your apps and "
                         "their data are fine; the backup copy is what is getting old.",
                         streak, cfg.node, night.error)});
}

// Called while a run is awaited. A report ends the wait, and so does a guest that has neither a
// report nor a run going; otherwise the next step asks again.
void collectBackup(const Config& cfg, const base::Context& ctx, backupRunner& guest,
                   backupScheduler& sched, notify::Notifier* n, const base::Logf& logf) {
  auto [call, cancel] = base::WithTimeout(ctx, kBackupCallTimeout);
  base::Result<guestagent::BackupState> state = guest.DataBackupResult(call);
  cancel();
  // A guest that does not answer now may do so later, so the run stays awaited.
  if (!state) return;
  // Copied first, because `sched.waiting` is cleared before the start time is used.
  const base::OffsetTime waiting = sched.waiting;
  if (!state->report) {
    if (state->running) return;
    sched.waiting = {};
    logf("backup: {}", kLost);
    storeEnd(cfg, waiting, true, std::string(kLost));
    // The history gets the likely cause, such as a missing folder, while the card's last outcome
    // above keeps the plain fact that the run was lost.
    recordNight(cfg, ctx,
                failedNight(waiting, backupFailure(cfg, ctx, sched.slow, std::string(kLost))), n,
                logf);
    return;
  }
  sched.waiting = {};
  const guestagent::BackupReport& r = *state->report;
  if (!r.error.empty()) {
    logf("backup: FAILED (snapshot {}): {}", base::Quote(r.snapshot), r.error);
    storeEnd(cfg, waiting, true, r.error);
  } else if (r.snapshot.empty()) {
    logf("backup: nothing to back up (no app has a snapshot yet)");
    // Neither a success nor a failure: returning here leaves the history, the streak and the alert
    // as they were.
    storeEnd(cfg, waiting, false, "nothing to back up: no app has a snapshot yet");
    return;
  } else {
    std::string what = fmt::format("{}", fmt::join(r.apps, ", "));
    if (!r.files_areas.empty()) {
      what += fmt::format(" and the files of {}", fmt::join(r.files_areas, ", "));
    }
    const std::string files = r.files_snapshot.empty() ? "none" : r.files_snapshot;
    logf("backup: snapshot {} of {} (files: {}): {} files, {} bytes added", r.snapshot, what, files,
         r.files, r.bytes_added);
    storeEnd(cfg, waiting, false,
             fmt::format("backed up {}: {} files, {} added (snapshot {})", what, r.files,
                         sizeWords(r.bytes_added), r.snapshot.substr(0, 8)));
  }
  // Dated by the start of the run and not by its collection, so that ranTonight finds it inside
  // the window even if the run ended hours later.
  dashboard::BackupRun night{.at = waiting,
                             .snapshot = r.snapshot,
                             .bytes_added = r.bytes_added,
                             .size = sizeAfterRun(cfg, ctx, sched.slow, backupFolder(cfg), logf),
                             .error = {},
                             .wrong_key = r.wrong_key};
  // A wrong key already explains the failure, so the folder is not examined for another cause.
  if (r.wrong_key) {
    night.error = std::string(kBackupWrongKey);
  } else if (!r.error.empty()) {
    night.error = backupFailure(cfg, ctx, sched.slow, r.error);
  }
  recordNight(cfg, ctx, night, n, logf);
}

void backup(const Config& cfg, const base::Context& ctx, backupRunner* guest,
            backupScheduler& sched, bool serving, base::Time now, notify::Notifier* n,
            const base::Logf& logf) {
  if (sched.docs != nullptr) refreshDocuments(cfg, *sched.docs, logf);
  const std::string address = privateLinkAddress(cfg);
  if (cfg.backup == nullptr || guest == nullptr || backupStateDir(cfg).empty() || address.empty() ||
      !serving) {
    return;
  }
  // Returns before the kick is read, so a request made during a run stays set and starts another
  // one after the report is in.
  if (sched.isWaiting()) {
    collectBackup(cfg, ctx, *guest, sched, n, logf);
    return;
  }
  const std::string folder = backupFolder(cfg);
  // Read once for both the off-site check and ranTonight, so the two judge by the same history.
  const backupRecord rec = readBackupRecord(cfg);
  sched.offsite.tick(folder, rec.nights, now, logf);

  // Reads and clears the request in one step, so one that arrives at the same moment is not lost.
  // A requested run skips the window and the once-a-date rule.
  const bool kicked = cfg.backup->kick.exchange(false);
  const base::OffsetTime start = inZone(sched.loc, now);
  if (!kicked) {
    const std::string day = tz::FormatDate(sched.loc.At(now));
    if (day == sched.done || !inBackupWindow(sched.loc, now)) return;
    // Set before anything is attempted: a start that fails is not repeated in every step of the
    // same night, only on request.
    sched.done = day;
    if (ranTonight(rec.nights, day, sched.loc)) return;
  }
  // Reached only when a run is due or requested. Having no folder is a choice and not a failure,
  // so the alert is resolved and no night is recorded.
  if (folder.empty()) {
    fireAlert(ctx, n, logf, workingAgain(cfg, "The nightly backup is turned off."));
    storeEnd(cfg, start, true, std::string(kTurnedOff));
    return;
  }
  auto [call, cancel] = base::WithTimeout(ctx, kBackupCallTimeout);
  base::Result<bool> started = guest->DataBackup(call, backupRepositoryURL(cfg, false),
                                                 cfg.flock_id, backupHostFacts(cfg, logf));
  cancel();
  // A run that never started still enters the history as a failed night and counts towards the
  // alert.
  if (!started) {
    const std::string reason = "could not start tonight's run: " + started.error().message();
    logf("backup: {}", reason);
    storeEnd(cfg, start, true, reason);
    recordNight(cfg, ctx, failedNight(start, backupFailure(cfg, ctx, sched.slow, reason)), n, logf);
    return;
  }
  if (!*started) {
    logf("backup: the guest has a run going or a report waiting; collecting that one");
  }
  // From the next step on, this sends backup() to collectBackup. A run that was already going is
  // filed under this start time as well.
  sched.waiting = start;
}

}  // namespace pelmor::host
