/*
 * Settles what needs no question first, so the guest is asked only on a node with a disk, no
 * configured URL and a device to ask about.
 */
#include "agent/guest/health_url.h"

namespace pelmor::guest {

std::string ResolveHealthURL(const base::Context& ctx, VIPReader& vips, bool diskless,
                             std::string_view vip_dev, std::string_view configured) {
  if (diskless) return "";
  if (configured.empty() && !vip_dev.empty()) {
    base::Result<std::string> address = vips.VIP(ctx, vip_dev);
    // A failed call and an empty address both fall through to `configured`, which is empty on this
    // path.
    if (address && !address->empty()) return healthURLAt(*address);
  }
  return std::string(configured);
}

std::string healthURLAt(std::string_view address) {
  return "http://" + std::string(address.substr(0, address.find('/'))) + "/healthz";
}

}  // namespace pelmor::guest
