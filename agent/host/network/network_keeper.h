// The observe loop's network work, in the loop's order: on every pass the address copier and
// the service-address route with that pass's answer; on the first pass and every third after
// it the convergence, the private-link repair and the LAN record's completion. A new run of the
// loop starts with a router that believes no route is installed.
#pragma once

#include <optional>

#include "agent/host/core/config.h"
#include "agent/host/network/ipvtap.h"
#include "agent/host/network/network_record.h"
#include "agent/host/core/status_reader.h"
#include "agent/host/network/viproute.h"
#include "agent/nic/substrate.h"
#include "base/context.h"
#include "base/log.h"

namespace pelmor::host {

class NetworkKeeper {
 public:
  // Each outlives this.
  NetworkKeeper(nic::Substrate& substrate, const nic::Inventory& inventory, linkKernel kernel)
      : substrate_(&substrate),
        inventory_(&inventory),
        kernel_(std::move(kernel)),
        copier_(copierOf(substrate)) {}

  void startRun(const Config& config) { router_.emplace(config, kernel_); }
  void check(const Config& config, const base::Context& ctx, const base::Logf& logf);
  void each(const Config& config, const base::Context& ctx, const VipAnswer& vip,
            const base::Logf& logf);

 private:
  nic::Substrate* substrate_;
  const nic::Inventory* inventory_;
  linkKernel kernel_;
  ipvtapCopier copier_;
  std::optional<vipRouter> router_;
};

}  // namespace pelmor::host
