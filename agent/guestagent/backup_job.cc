#include "agent/guestagent/backup_job.h"

#include <mutex>
#include <optional>
#include <thread>

#include "agent/guestagent/backup_run.h"
#include "agent/guestagent/backup_secrets.h"
#include "base/quote.h"

namespace pelmor::guestagent::internal {
namespace {

// The process's one job slot. A running flag and a waiting report are never set together.
struct Slot {
  std::mutex mu;
  bool running = false;
  std::optional<BackupReport> report;
};

// Never destroyed: a run still going when the process exits ends with it, and no exit waits.
Slot& slot() {
  static Slot* const the_slot = new Slot;
  return *the_slot;
}

bool safeFactName(std::string_view name) {
  return !name.empty() && name != "." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

}  // namespace

base::Result<bool> startBackup(Executor& executor, const BackupRequest& request,
                               const base::Logf& log) {
  if (base::Status rest = CheckRestURL(request.repository); !rest) {
    return base::Fail(base::Wrapf(rest.error(), "data.backup"));
  }
  for (const auto& [name, bytes] : request.host) {
    if (!safeFactName(name)) {
      return base::Fail(base::Errorf("data.backup: unsafe host fact name {}", base::Quote(name)));
    }
  }
  Slot& job = slot();
  std::lock_guard lock(job.mu);
  if (job.running || job.report) return false;
  job.running = true;
  // Nothing cancels a started run: not the request's end, not a cancel from the host.
  std::thread([&executor, request, log, &job] {
    BackupReport report = runBackup(base::Context::Background(), executor, request.repository,
                                    request.group, request.host, log);
    std::lock_guard done(job.mu);
    job.report = std::move(report);
    job.running = false;
  }).detach();
  return true;
}

BackupState backupResult() {
  Slot& job = slot();
  std::lock_guard lock(job.mu);
  BackupState state{.running = job.running, .report = std::move(job.report)};
  job.report.reset();
  return state;
}

guestfirmware::Outcome DataBackup(const VerbCall& call) {
  auto request = base::DecodeJson<BackupRequest>(call.payload.text);
  if (!request) return guestfirmware::Outcome::Failed(request.error());
  return guestfirmware::Outcome::From(startBackup(call.executor, *request, call.log));
}

guestfirmware::Outcome DataBackupResult(const VerbCall&) {
  return guestfirmware::Outcome::Of(backupResult());
}

}  // namespace pelmor::guestagent::internal
