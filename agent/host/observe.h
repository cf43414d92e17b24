// The observe loop: the host agent's main loop while the guest's control channel is connected.
// Each tick reads the guest's state, keeps the dashboard's alert copy, reads resources, uploads
// metrics and reports to the controller; between ticks it routes the directives that arrive.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/host/core/acts.h"
#include "agent/host/doors/admin_socket.h"
#include "agent/host/core/cloud_client.h"
#include "agent/host/core/config.h"
#include "agent/host/doors/dispatch.h"
#include "agent/host/loop_jobs.h"
#include "agent/host/metrics_aggregator.h"
#include "agent/host/network/network_keeper.h"
#include "agent/host/core/pending_csr.h"
#include "agent/host/telemetry_writer.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/wake.h"
#include "shared/api/directive.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

// What each pass makes afresh for its directives' certificate work.
struct PassCerts {
  PassTools tools;                  // lent to the handlers the pass runs
  std::shared_ptr<PendingCSR> csr;  // may be null: reports carry no request
};

// What the loop uses beside its configuration; the run keeps these across passes.
struct ObserveArgs {
  const Dispatcher& dsp;
  // The doors' requests, and the wake that both `local` and the act lane's results notify (the
  // run gives the same one to both), so that the loop can wait on all its sources at once.
  LocalRequests& local;
  base::Wake& ready;
  // Outcomes of controller directives not yet delivered; owned by the run, kept across passes.
  std::vector<api::DirectiveOutcome>& pending;
  CloudClient* rep = nullptr;                      // none: no reports, no metrics
  MetricsAggregator* agg = nullptr;                // none: nothing is aggregated
  TelemetryWriter* telemetry = nullptr;            // none: no telemetry file
  std::string tenant = {};                         // the tenant this node was assigned
  std::function<PassCerts()> new_pass_certs = {};  // empty: no certificate requester
  const LoopJobsDeps* jobs = nullptr;              // none: no upkeep, memory step or alerters
  base::Clock* clock = &base::RealClock();
  NetworkKeeper* network = nullptr;  // none: this agent keeps no host network
  // Runs at the start of each tick with the tick's number in this connected period (from 0).
  std::function<void(int64_t pass)> on_pass = {};
  // After the network check of the first tick and every third: the re-parent decision and the
  // guest's link mirror. A failure ends the pass with it (a re-parent restarted the guest).
  std::function<base::Status(const base::Context&)> on_net_check = {};
  // After the pass's service-address answer has reached the network keeper: the lease's step
  // and the address watch.
  std::function<void(const base::Context&, const VipAnswer&)> on_vip = {};
  // Runs each tick with its number and the tick's service-address reading, before the snapshot.
  std::function<void(int64_t pass, const VipAnswer& vip)> on_vip_read = {};
};

// One connected period. Ends with no error when `ctx` ends, or with the snapshot's error once
// the guest's control channel is down. `r` must offer the status reads; `n` is the alert store.
base::Status observe(const Config& cfg, const base::Context& ctx, std::shared_ptr<GuestReader> r,
                     notify::Notifier* n, ObserveArgs& args, const base::Logf& logf);

}  // namespace pelmor::host
