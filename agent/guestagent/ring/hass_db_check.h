// The recorder check as a job the host orders: one check at a time in the process, in the
// daemon's job slot, left to finish whatever the host does meanwhile, its report handed out once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/guestagent/client/records_integrations.h"
#include "agent/guestagent/core/executor.h"
#include "agent/guestagent/core/job_slot.h"
#include "agent/guestagent/core/verbs_system.h"
#include "agent/guestfirmware/server.h"
#include "agent/hass/recorder.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "shared/manifest/manifest.h"

namespace pelmor::guestagent::internal {

inline constexpr char kHassDataArea[] = "/var/lib/pelmor/data/home-assistant";

// The process's one recorder slot, shared by the check and the restore so that the two never
// overlap; never destroyed, so that a check's task may finish after main.
JobSlot<::pelmor::hass::DBReport>& recorderSlot();

// Home Assistant as installed on the volume.
struct Recorder {
  std::string manifest_text;
  std::string config_dir;  // the configuration folder's name inside the data area
  manifest::Manifest manifest;
  manifest::Container container;  // the one that mounts the configuration folder
};
base::Result<Recorder> recorderOnVolume(Executor& executor);
// Home Assistant's ring members as the check sees them, oldest first.
base::Result<std::vector<::pelmor::hass::Member>> recorderRing(const base::Context& ctx,
                                                               Executor& executor,
                                                               const std::string& config_dir,
                                                               const base::Logf& log);
// One whole check; never fails: what went wrong is the report's `why`.
::pelmor::hass::DBReport hassDBCheck(const base::Context& ctx, Executor& executor,
                                     const base::Logf& log);

// Starts `check` in a task of the daemon's unless a check runs or a report waits.
bool startDBCheck(DaemonJobs& jobs,
                  std::function<::pelmor::hass::DBReport(const base::Context&)> check);
// Whether a check runs, and the waiting report, which leaves the slot.
hass::DBCheckState dbCheckResult();

guestfirmware::Outcome HassDBCheck(const VerbCall& call);
guestfirmware::Outcome HassDBCheckResult(const VerbCall& call);

}  // namespace pelmor::guestagent::internal
