#include "agent/host/guest/bring_up.h"
#include "agent/host/machine/guest_spec.h"

namespace pelmor::host::internal {

guestagent::NetConfig bringUpNetConfig(const Config& config, const std::string& service_addr,
                                       bool vip_lease, const std::string& priv_host_mac) {
  guestagent::NetConfig net;
  net.dev = config.system_dev;
  net.cidr = config.system_cidr;
  net.vip_dev = config.vip_dev;
  net.vip_addr = service_addr;
  net.vip_lease = vip_lease;
  // The private link exists only with its tap.
  if (!config.witness_tap.empty()) net.priv_dev = config.witness_dev;
  net.priv_cidr = config.witness_cidr;
  net.priv_host_ip = bareIP(config.system_host_cidr);
  net.priv_host_mac = priv_host_mac;
  net.pod_subnet = config.pod_subnet;
  net.vip_parent = config.vip_parent;
  // Every node of a flock presents the one service MAC under which the address is leased.
  net.vip_mac = deriveMAC(config.flock_id.empty() ? config.node : config.flock_id, "svc");
  return net;
}

}  // namespace pelmor::host::internal
