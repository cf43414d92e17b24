/*
 * Keeps a small record of when the bridge was built and whether a restart has been seen since, and
 * uses it to decide if the agent may start. keepBuiltBridge writes that record at install;
 * restartGate reads it at a start and, while a restart is owed, compares the build time with the
 * machine's cold boots. The first start that finds one saves the flag, so later starts are let
 * through on the record alone. installOwesRestart makes the same comparison but leaves the record
 * and the alert untouched.
 */
#include "agent/host/network/restart_gate.h"

#include "agent/host/core/fire_alert.h"

namespace pelmor::host {
namespace {

constexpr std::string_view kRestartNeeded =
    "Windows has not restarted since pelmor was installed: restart it (Restart, not Shut down) "
    "to finish the install";

// Built and not yet seen restarted: the only state that asks for a cold boot.
bool owed(const BridgeRecord& r) { return !base::IsZero(r.built.time) && !r.restarted; }

}  // namespace

base::Status keepBuiltBridge(const std::string& path, const nic::Offload& offload,
                             base::OffsetTime built, bool owes_restart) {
  base::Result<BridgeRecordRead> read = ReadBridgeRecord(path);
  // A missing file is not an error here but comes back with found unset; a file that exists and
  // cannot be read ends the call before the write below can replace it.
  if (!read) return base::Fail(read.error());
  BridgeRecord record = read->record;
  if (!read->found) {
    record.built = built;
    record.restarted = !owes_restart;
  }
  // For the same adapter the earlier values stay: a rebuild that brings "0" over a recorded "3"
  // leaves the "3" in place.
  if (!offload.Empty() && offload.guid != record.guid) record = WithOffload(record, offload);
  return WriteBridgeRecord(path, record);
}

bool restartGate(const Config& cfg, const base::Context& ctx, PowerReadings& power,
                 notify::Notifier* store, const base::Logf& logf) {
  if (cfg.assignment_cache.empty()) return false;
  const std::string path = cfg.data_folder.Join({cfg.StateDir(), kBridgeRecordName});
  base::Result<BridgeRecordRead> read = ReadBridgeRecord(path);
  if (!read) {
    logf("install: could not read the bridge record ({}); starting without confirming the restart",
         read.error());
    return false;
  }
  if (!read->found || !owed(read->record)) return false;
  base::Result<bool> cold = power.ColdBootSince(read->record.built.time);
  if (!cold) {
    logf("install: could not confirm Windows restarted since the install ({}); starting anyway",
         cold.error());
    return false;
  }
  if (!*cold) {
    logf("network: refused: {}", kRestartNeeded);
    fireAlert(ctx, store, logf,
              {.key = kInstallRestartKey,
               .kind = std::string(notify::kOpen),
               .severity = std::string(notify::kCritical),
               .title = "Pelmor: restart Windows to finish the install",
               .body = std::string(kRestartNeeded) + "."});
    return true;
  }
  logf("install: Windows has restarted since the install; the bridge carries the guest");
  BridgeRecord done = read->record;
  done.restarted = true;
  // A failed save does not hold the agent back: the record on disk still reads as owed, so the
  // next start compares again and sends the resolved alert again.
  if (base::Status s = WriteBridgeRecord(path, done); !s) {
    logf(
        "install: could not save that the restart was seen ({}); it is asked again at the next "
        "start",
        s.error());
  }
  fireAlert(ctx, store, logf,
            {.key = kInstallRestartKey,
             .kind = std::string(notify::kResolved),
             .severity = "",
             .title = "Pelmor: the install is finished",
             .body = "Windows has restarted since pelmor was installed."});
  return false;
}

namespace internal {

bool installOwesRestart(const std::string& path, PowerReadings& power) {
  base::Result<BridgeRecordRead> read = ReadBridgeRecord(path);
  if (!read || !read->found || !owed(read->record)) return false;
  base::Result<bool> cold = power.ColdBootSince(read->record.built.time);
  // A failed reading counts as nothing owed, in line with the gate, which starts the agent in that
  // case.
  return cold && !*cold;
}

}  // namespace internal

bool InstallOwesRestart() {
  const DataFolder folder = DataFolder::ThisMachine();
  return internal::installOwesRestart(folder.Under({"state", kBridgeRecordName}),
                                      *ThisMachinePowerReadings());
}

}  // namespace pelmor::host
