// The start-up's share of the alerters, upkeep and operator directives: what Run makes once and
// lends to every pass of the observe loop, and the kinds it registers.
#pragma once

#include <memory>

#include "agent/host/alerts/host_readers.h"
#include "agent/host/alerts/redundancy_alerter.h"
#include "agent/host/alerts/sleep_alerter.h"
#include "agent/host/core/config.h"
#include "agent/host/doors/dispatch.h"
#include "agent/host/loop_jobs.h"
#include "agent/host/service/power_readings.h"
#include "agent/nic/inventory.h"
#include "base/log.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

struct runAlerts {
  std::unique_ptr<PowerReadings> power;
  std::unique_ptr<redundancyAlerter> redundancy;
  std::unique_ptr<sleepAlerter> sleep;
  LoopJobsDeps jobs;
};

// The redundancy alerter (when this node has one), the sleep alerter over this machine's power
// readings, and the loop's jobs over `readers`.
std::unique_ptr<runAlerts> newRunAlerts(const Config& cfg, notify::Notifier* store,
                                        const base::Logf& logf, HostReaders readers);

class neskRunner;

// dashboard, debug-arm, debug-disarm and doctor, each over the guest client of the call; the
// name-service runner (may be null) gives the dashboard its name and the doctor its facts, the
// host's inventory (may be null) the doctor its adapter.
void registerOperatorKinds(Dispatcher& dsp, neskRunner* nesk = nullptr,
                           const nic::Inventory* inventory = nullptr);

}  // namespace pelmor::host
