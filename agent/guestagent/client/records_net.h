// Request records of the network verbs.
#pragma once

#include <string>

#include "agent/guestagent/client/records_common.h"
#include "base/json.h"

namespace pelmor::guestagent {

using MdnsNameRequest = NameRequest;

// net.vip: the guest device whose first IPv4 address is wanted.
struct NetVipRequest {
  std::string dev;
};
PELMOR_JSON_FIELDS(NetVipRequest, (dev, "dev"));

// net.configure: the guest's service link, and the optional service address, private link and
// pod subnet. The host builds it as its NetConfig.
struct NetConfigureRequest {
  std::string dev;
  std::string cidr;
  std::string vip_dev;
  std::string vip_addr;
  bool vip_lease = false;
  std::string priv_dev;
  std::string priv_cidr;
  std::string priv_host_ip;
  std::string priv_host_mac;
  std::string pod_subnet;
  std::string vip_parent;
  std::string vip_mac;
  std::string vip_router;
};
PELMOR_JSON_FIELDS(NetConfigureRequest, (dev, "dev"), (cidr, "cidr"),
                   (vip_dev, "vip_dev", kOmitEmpty), (vip_addr, "vip_addr", kOmitEmpty),
                   (vip_lease, "vip_lease", kOmitEmpty), (priv_dev, "priv_dev", kOmitEmpty),
                   (priv_cidr, "priv_cidr", kOmitEmpty), (priv_host_ip, "priv_host_ip", kOmitEmpty),
                   (priv_host_mac, "priv_host_mac", kOmitEmpty),
                   (pod_subnet, "pod_subnet", kOmitEmpty), (vip_parent, "vip_parent", kOmitEmpty),
                   (vip_mac, "vip_mac", kOmitEmpty), (vip_router, "vip_router", kOmitEmpty));
using NetConfig = NetConfigureRequest;

}  // namespace pelmor::guestagent
