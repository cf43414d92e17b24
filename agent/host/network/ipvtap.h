// The wireless layout's address copier: the guest's system and service addresses held on its
// ipvtap children, so that the station answers for them; addresses the host holds itself are
// never held. Idle in every other layout.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/host/core/config.h"
#include "agent/host/core/status_reader.h"
#include "agent/nic/substrate.h"
#include "base/context.h"
#include "base/log.h"

namespace pelmor::host {

struct ipvtapCopier {
  std::function<base::Status(const base::Context&, const nic::WantedAddrs&)> hold;
  std::function<std::vector<std::string>(const std::string& adapter)> host_addrs;

  // Every pass, with the guest's service-address answer of that pass.
  void tick(const Config& config, const base::Context& ctx, const VipAnswer& vip,
            const base::Logf& logf) const;
};
// The copier over the network layer's hold and address reader; `substrate` outlives it.
ipvtapCopier copierOf(nic::Substrate& substrate);

}  // namespace pelmor::host
