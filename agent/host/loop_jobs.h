// What the observe loop runs beside its own reporting on each tick: the periodic upkeep, the
// memory step and the alerters. One value per pass of the loop, so that the clock and app
// alerters and the memory rule start afresh with each connection; the redundancy and sleep
// alerters live as long as the agent and are lent in.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/guestagent/client/client.h"
#include "agent/host/alerts/app_alerter.h"
#include "agent/host/alerts/clock_alerter.h"
#include "agent/host/alerts/disk_alerters.h"
#include "agent/host/alerts/host_readers.h"
#include "agent/host/alerts/redundancy_alerter.h"
#include "agent/host/alerts/sleep_alerter.h"
#include "agent/host/apps/upkeep.h"
#include "agent/host/backup/backup_guest.h"
#include "agent/host/backup/backup_schedule.h"
#include "agent/host/core/config.h"
#include "agent/host/machine/memory_growth.h"
#include "agent/host/status.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "shared/notify/alert.h"
#include "shared/telemetry/node_resources.h"

namespace pelmor::host {

// What lives longer than a pass, owned by the run; each may be absent.
struct LoopJobsDeps {
  HostReaders readers;
  redundancyAlerter* redundancy = nullptr;
  sleepAlerter* sleep = nullptr;
  // The install user's Documents reader (none: Documents is not followed) and the sync clients'
  // probe (empty: this platform's, which knows none).
  platform::AccountInfo* documents = nullptr;
  OffsiteProbe offsite = {};
};

class loopJobs {
 public:
  // `client` is the pass's guest (none: the guest jobs do nothing); `cfg` outlives this.
  loopJobs(const Config& cfg, notify::Notifier* n, const base::Logf& logf,
           guestagent::Client* client, const LoopJobsDeps& deps, BackupGuest* backup = nullptr);
  ~loopJobs();

  // Clock samples, the nightly history check and the files tick, on the serving machine.
  void periodic(const base::Context& ctx, bool serving, base::Clock& clock);
  // The dashboard's backup card, when it changed since this pass last sent it; a failure is told
  // through `logf`.
  void pushBackup(const base::Context& ctx, const base::Logf& logf);
  // `fresh` is this tick's resource reading, none when the tick took none.
  void memory(const base::Context& ctx, base::SteadyTime now, const telemetry::NodeResources* fresh,
              const telemetry::NodeResources* latest);
  // `known`: this tick's status reading succeeded.
  void alerters(const base::Context& ctx, const NodeSnapshot& snap, base::Time now);

 private:
  class guestJobs;

  const Config& cfg_;
  notify::Notifier* const n_;
  const base::Logf& logf_;
  const LoopJobsDeps deps_;
  std::unique_ptr<guestJobs> guest_;
  clockSampler sampler_;
  dbChecker checker_;
  BackupGuest* const backup_guest_;
  backupScheduler backup_;
  std::string backup_pushed_;  // empty: the first tick of a pass sends the card
  filesTickScheduler files_;
  memoryStep memory_;
  clockAlerter clock_;
  appAlerter apps_;
  diskAlerter disk_;
  smartAlerter smart_;  // last: joins its reading before the rest goes
};

}  // namespace pelmor::host
