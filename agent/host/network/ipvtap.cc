/*
 * Works out, on each tick, which addresses the ipvtap children should hold and passes them to hold
 * as one map. A link missing from the map is left as it is, while a link mapped to an empty list
 * gives up its addresses.
 */
#include "agent/host/network/ipvtap.h"

#include <algorithm>

#include "agent/host/machine/guest_spec.h"
#include "agent/host/network/viproute.h"

namespace pelmor::host {

ipvtapCopier copierOf(nic::Substrate& substrate) {
  return {
      .hold = [&substrate](const base::Context& ctx,
                           const nic::WantedAddrs& wanted) { return substrate.Hold(ctx, wanted); },
      .host_addrs = [&substrate](const std::string& name) { return substrate.IPv4s(name); }};
}

void ipvtapCopier::tick(const Config& config, const base::Context& ctx, const VipAnswer& vip,
                        const base::Logf& logf) const {
  std::optional<nic::Spec> spec = config.net->Get();
  // An empty hold makes the copier inert. host_addrs is called without such a check, so the two
  // must be set together.
  if (!hold || !spec || !spec->ipvtap || ctx.Done()) return;
  const std::vector<std::string> own = host_addrs(spec->parent);
  auto ours = [&](const std::string& a) {
    return std::find(own.begin(), own.end(), a) != own.end();
  };
  nic::WantedAddrs wanted{{spec->system_tap, {}}};
  if (std::string node = internal::bareIP(config.system_cidr); !node.empty() && !ours(node)) {
    wanted[spec->system_tap] = {node};
  }
  // A guest that did not answer leaves the service link's addresses as they are.
  if (!spec->service_tap.empty() && !config.vip_dev.empty() && !vip.err) {
    // Entered empty first, so that an answer without an address, or with one the host has itself,
    // clears the link.
    wanted[spec->service_tap] = {};
    if (std::string addr = wantVIPRoute(vip); !addr.empty() && !ours(addr)) {
      wanted[spec->service_tap] = {addr};
    }
  }
  auto [step, done] = base::WithTimeout(ctx, std::chrono::seconds(5));
  base::Status held = hold(step, wanted);
  done();
  if (!held) {
    logf("network: could not copy the guest's addresses onto its ipvtap children: {}",
         held.error());
  }
}

}  // namespace pelmor::host
