/*
 * Turns a Spec into one line of text, giving each address and route its own braces and joining
 * them with single blanks, so that an empty list leaves bare brackets.
 */
#include "agent/nic/spec.h"

#include <fmt/format.h>

namespace pelmor::nic {

std::string Spec::String() const {
  std::vector<std::string> a, r;
  for (const Addr& x : addrs) a.push_back(fmt::format("{{CIDR:{} Dev:{}}}", x.cidr, x.dev));
  for (const Route& x : routes) {
    r.push_back(fmt::format("{{Dst:{} Dev:{} Src:{}}}", x.dst, x.dev, x.src));
  }
  return fmt::format(
      "{{Parent:{} Bridge:{} Ipvtap:{} SystemTap:{} ServiceTap:{} PrivTap:{} Addrs:[{}] "
      "Routes:[{}]}}",
      parent, bridge, ipvtap, system_tap, service_tap, priv_tap, fmt::join(a, " "),
      fmt::join(r, " "));
}

}  // namespace pelmor::nic
