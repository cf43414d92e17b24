/*
 * Builds a text key for the host's current network, which the runner compares between reads.
 */
#include "agent/host/flock/nesk_lan.h"

#include <optional>

#include "agent/nic/fingerprint.h"

namespace pelmor::host {

std::string lanKey(const Config& cfg, const base::Context& ctx, const nic::Inventory& inventory) {
  std::optional<nic::Spec> spec = cfg.net->Get();
  // A stored spec's parent wins, even an empty one; vip_parent serves when no spec is stored.
  std::string parent = spec ? spec->parent : cfg.vip_parent;
  if (parent.empty()) return "";
  nic::Fingerprint fp = nic::Read(ctx, inventory, parent);
  if (fp.host_cidr.empty()) return "";
  return fp.host_cidr + " via " + fp.gateway_ip;
}

}  // namespace pelmor::host
