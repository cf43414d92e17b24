// Routes over the private link, where there is one: the node route (a permanent neighbour entry
// and a /32 route to the node's system address) and the service-address route (a /32 route to
// the guest's current service address via the node). The router follows where the guest says
// its service address is; the repair puts a vanished node route back and forgets a vanished
// service-address route, so that the router installs it again. With the bridge layout there is
// no private link and neither acts.
#pragma once

#include <functional>
#include <string>

#include "agent/host/core/config.h"
#include "agent/host/core/status_reader.h"
#include "agent/platform/routes.h"
#include "base/context.h"
#include "base/log.h"

namespace pelmor::host {

// The platform's route operations the router and the repair use.
struct linkKernel {
  std::function<bool(const base::Context&, const platform::NodeRoute&)> node_present;
  std::function<bool(const base::Context&, const std::string& addr, const std::string& dev,
                     const std::string& via)>
      vip_present;
  std::function<base::Status(const base::Context&, const platform::NodeRoute&)> set_node;
  std::function<base::Status(const base::Context&, const platform::VIPRoute&)> set_vip;
  std::function<base::Status(const base::Context&, const std::string& addr, const std::string& dev)>
      clear_vip;
};
// The operations of `routes`, which outlives the result.
linkKernel platformLink(const platform::Routes& routes);

// One per run of the observe loop; it believes at first that no route is installed.
class vipRouter {
 public:
  vipRouter(const Config& config, linkKernel kernel);

  // Brings the service-address route in step with the guest's answer of this tick.
  void reconcile(const base::Context& ctx, const VipAnswer& answer, const base::Logf& logf);
  // The address whose route is in place, "" for none.
  const std::string& installed() const { return installed_; }
  void forget() { installed_.clear(); }
  const std::string& dev() const { return dev_; }
  const std::string& via() const { return via_; }
  const linkKernel& kernel() const { return kernel_; }

 private:
  std::string dev_, vip_dev_, via_, src_;
  std::string installed_;
  linkKernel kernel_;
};

// The bare address the guest's answer wants a route to; "" when it failed or has none.
std::string wantVIPRoute(const VipAnswer& answer);
// Every third pass, after the convergence.
void restorePrivateLink(const Config& config, const base::Context& ctx, vipRouter& router,
                        const base::Logf& logf);

}  // namespace pelmor::host
