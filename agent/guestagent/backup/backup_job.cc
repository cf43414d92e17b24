/*
 * Takes a backup request from a verb call, checks it and starts the run as a daemon job. The start
 * answers at once, and a second verb collects the state and the report later. Both go through the
 * one process-wide slot, which is their only shared state.
 */
#include "agent/guestagent/backup/backup_job.h"

#include "agent/guestagent/backup/backup_run.h"
#include "agent/guestagent/backup/backup_secrets.h"
#include "base/quote.h"

namespace pelmor::guestagent::internal {
namespace {

// The process's one backup slot; never destroyed, so that a job's task may finish after main.
JobSlot<BackupReport>& slot() {
  static auto* const the_slot = new JobSlot<BackupReport>;
  return *the_slot;
}

// A fact name becomes a file name, so separators, a lone `.` and an empty name are refused. The
// search for `..` covers the parent folder and also turns away a name such as `a..b`.
bool safeFactName(std::string_view name) {
  return !name.empty() && name != "." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

}  // namespace

base::Result<bool> startBackup(Executor& executor, const BackupRequest& request,
                               const base::Logf& log, DaemonJobs& jobs) {
  if (base::Status rest = CheckRestURL(request.repository); !rest) {
    return base::Fail(base::Wrapf(rest.error(), "data.backup"));
  }
  for (const auto& [name, bytes] : request.host) {
    if (!safeFactName(name)) {
      return base::Fail(base::Errorf("data.backup: unsafe host fact name {}", base::Quote(name)));
    }
  }
  // The run outlasts this call, so the request and the log are copied into the task. The executor
  // is captured by reference and must live until the run ends.
  return slot().Start(jobs, [&executor, request, log](const base::Context& lifetime) {
    return runBackup(lifetime, executor, request.repository, request.group, request.host, log);
  });
}

BackupState backupResult() {
  // Taking is not a mere look: a finished report leaves the slot with this call, so the caller
  // must keep it.
  auto [running, report] = slot().Take();
  return BackupState{.running = running, .report = std::move(report)};
}

guestfirmware::Outcome DataBackup(const VerbCall& call) {
  auto request = base::DecodeJson<BackupRequest>(call.payload.text);
  if (!request) return guestfirmware::Outcome::Failed(request.error());
  // Checked before startBackup, which needs a DaemonJobs reference and could not be given one from
  // a null pointer.
  if (call.jobs == nullptr) {
    return guestfirmware::Outcome::Failed(
        base::Error("data.backup: only the control daemon runs jobs"));
  }
  return guestfirmware::Outcome::From(startBackup(call.executor, *request, call.log, *call.jobs));
}

guestfirmware::Outcome DataBackupResult(const VerbCall&) {
  return guestfirmware::Outcome::Of(backupResult());
}

}  // namespace pelmor::guestagent::internal
