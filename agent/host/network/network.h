// Network bring-up: before the guest starts, the guest's layer 2 is adopted where it already
// stands, or a device is chosen, the node numbered and the host side converged onto it; with no
// usable device the agent waits degraded (beating, obeying only a stop, refusing the rest, and
// reporting to the controller) until one is usable or the start-up ends. Also the observe loop's
// re-convergence and the builders of the network spec.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/host/doors/admin_socket.h"
#include "agent/host/core/cloud_client.h"
#include "agent/host/core/config.h"
#include "agent/host/core/subnets.h"
#include "agent/nic/inventory.h"
#include "agent/nic/selection.h"
#include "agent/nic/spec.h"
#include "agent/nic/substrate.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "shared/api/directive.h"

namespace pelmor::host {

struct NetTiming {
  base::Duration settle = std::chrono::seconds(30);  // a device with a link and no route yet
  base::Duration tick = std::chrono::seconds(10);    // one tick of the degraded wait
  base::Duration swap = std::chrono::seconds(120);   // a member swap before the guest starts
  base::Duration step = std::chrono::seconds(10);    // a choice, a convergence, a report
};
inline constexpr int kNetCheckTicks = 3;

// The network layer and what bring-up asks of the rest of the agent; each outlives the call.
struct NetworkLayer {
  const nic::Inventory& inventory;
  nic::Substrate& substrate;
  Numbering numbering;
  // Makes `to` the member of `bridge` (the host's member swap).
  std::function<base::Status(const base::Context&, const std::string& bridge,
                             const std::string& to)>
      swap;
  // The guest's unit is running.
  std::function<bool(const base::Context&)> guest_running;
  base::Clock& clock = base::RealClock();
  NetTiming timing = {};
};

// The report state of the degraded wait, made by the caller.
struct degraded {
  CloudClient* rep = nullptr;  // none: no reports
  std::string tenant;
  std::vector<api::DirectiveOutcome> pending;  // refusals for the next report
  bool waited = false;                         // some attempt failed
};

// The Config with the numbered addresses, the substrate's settings and `net` set; the start-up
// context's error when it ended first (the Config is then the caller's).
base::Result<Config> awaitNetwork(const Config& config, const base::Context& ctx,
                                  LocalRequests& local, degraded* deg, const base::Logf& logf,
                                  NetworkLayer& layer);
// Every 3rd pass of the observe loop: puts the host side back when it drifted from `net`.
void convergeNetwork(const Config& config, const base::Context& ctx, nic::Substrate& substrate,
                     const base::Logf& logf, base::Duration bound = std::chrono::seconds(10));

nic::Spec netSpec(const Config& config, const std::string& dev, bool bridge, bool wireless);
Config applySubstrate(Config config, bool bridge);
std::string substrateName(const nic::Spec& spec);

namespace internal {
bool linksPresent(const Config& config, const base::Context& ctx, NetworkLayer& layer);
base::Status swapBeforeLaunch(const Config& config, const base::Context& ctx,
                              const nic::Selection& sel, const base::Logf& logf,
                              NetworkLayer& layer);
void reportDegraded(const Config& config, const base::Context& ctx, degraded* deg,
                    const base::Logf& logf, base::Duration bound);
// One tick: beats once, obeys a stop, refuses anything else with `why`; the context's error
// when it ended.
base::Status waitTick(const Config& config, const base::Context& ctx, LocalRequests& local,
                      const std::string& why, const base::Logf& logf, base::Duration tick);
}  // namespace internal

}  // namespace pelmor::host
